#pragma once

// A small schema of products and representations for the converter and iterator tests, made in
// process so that no schema plug-in is loaded:
//   IfcRoot(GlobalId, Name) with the subtypes IfcProject, IfcSite, IfcBuilding, IfcBuildingStorey,
//   IfcWall, IfcSpace (and its subtype IfcSpaceZone) and IfcOpeningElement;
//   IfcGeometricRepresentationContext(ContextType); IfcShapeRepresentation(RepresentationIdentifier,
//   ContextOfItems); IfcSurfaceStyle(Name).

#include "kestrum/schema.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kestrum::geom::test {

inline const schema_definition& building_schema() {
    static const schema_definition* schema = [] {
        // Declarations are looked up by name in the order of their indices, so the indices follow
        // the names.
        const std::vector<std::string> names = {
            "IfcBuilding", "IfcBuildingStorey", "IfcGeometricRepresentationContext", "IfcOpeningElement",
            "IfcProject", "IfcRoot", "IfcShapeRepresentation", "IfcSite", "IfcSpace", "IfcSpaceZone",
            "IfcSurfaceStyle", "IfcWall"};
        const auto index = [&](const std::string& name) {
            return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
        };
        const auto text = [](const std::string& name) { return new attribute(name, new simple_type(simple_kind::string), true); };
        std::vector<const declaration*> all;
        auto* root = new entity("IfcRoot", index("IfcRoot"), true, nullptr);
        root->set_attributes({text("GlobalId"), text("Name")}, {false, false});
        all.push_back(root);
        const auto product = [&](const std::string& name, const entity* parent) {
            auto* e = new entity(name, index(name), false, parent);
            e->set_attributes({}, {false, false});
            all.push_back(e);
            return e;
        };
        for (const char* name : {"IfcProject", "IfcSite", "IfcBuilding", "IfcBuildingStorey", "IfcWall",
                                 "IfcOpeningElement"}) {
            product(name, root);
        }
        product("IfcSpaceZone", product("IfcSpace", root));
        auto* context = new entity("IfcGeometricRepresentationContext", index("IfcGeometricRepresentationContext"), false, nullptr);
        context->set_attributes({text("ContextType")}, {false});
        all.push_back(context);
        auto* representation = new entity("IfcShapeRepresentation", index("IfcShapeRepresentation"), false, nullptr);
        representation->set_attributes({text("RepresentationIdentifier"),
                                        new attribute("ContextOfItems", new named_type(context), true)},
                                       {false, false});
        all.push_back(representation);
        auto* style = new entity("IfcSurfaceStyle", index("IfcSurfaceStyle"), false, nullptr);
        style->set_attributes({text("Name")}, {false});
        all.push_back(style);
        return new schema_definition("KESTRUM_BUILDING_TEST", all);
    }();
    return *schema;
}

} // namespace kestrum::geom::test
