#pragma once

#include "kestrum/express.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/variant_array.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::test {

// A small schema for writing and logging instances:
//   IfcRoot(GlobalId STRING, Name STRING); IfcWall : IfcRoot(Size INTEGER)
//   Bag(a0 ... a19 STRING); Triple(x, y, z REAL) with y flagged as derived
//   IfcKind enumeration (NOTDEFINED, USERDEFINED, ELEMENT); IfcLengthMeasure REAL; IfcLabel STRING
struct product_schema {
    const entity* root;
    const entity* wall;
    const entity* bag;
    const entity* triple;
    const enumeration_type* kind;
    const type_declaration* length;
    const type_declaration* label;
    const schema_definition* schema;

    static const product_schema& get() {
        static const product_schema instance;
        return instance;
    }

private:
    product_schema() {
        const auto string_attribute = [](const std::string& name) {
            return new attribute(name, new simple_type(simple_kind::string), false);
        };
        const auto real_attribute = [](const std::string& name) {
            return new attribute(name, new simple_type(simple_kind::real), false);
        };
        auto* r = new entity("IfcRoot", 0, true, nullptr);
        r->set_attributes({string_attribute("GlobalId"), string_attribute("Name")}, {false, false});
        auto* w = new entity("IfcWall", 1, true, r);
        w->set_attributes({new attribute("Size", new simple_type(simple_kind::integer), false)}, {false, false, false});
        auto* b = new entity("Bag", 2, true, nullptr);
        std::vector<const attribute*> slots;
        for (int i = 0; i < 20; ++i) {
            // Appended: a literal put in front of a fresh string draws a false -Wrestrict from GCC 12.
            std::string name = "a";
            name += std::to_string(i);
            slots.push_back(string_attribute(name));
        }
        b->set_attributes(slots, std::vector<bool>(20, false));
        auto* t = new entity("Triple", 3, true, nullptr);
        t->set_attributes({real_attribute("x"), real_attribute("y"), real_attribute("z")}, {false, true, false});
        auto* k = new enumeration_type("IfcKind", 4, {"NOTDEFINED", "USERDEFINED", "ELEMENT"});
        auto* l = new type_declaration("IfcLengthMeasure", 5, new simple_type(simple_kind::real));
        auto* s = new type_declaration("IfcLabel", 6, new simple_type(simple_kind::string));
        root = r;
        wall = w;
        bag = b;
        triple = t;
        kind = k;
        length = l;
        label = s;
        schema = new schema_definition("KESTRUM_PRODUCT_TEST", {r, w, b, t, k, l, s});
    }
};

// A record outside any file with `slots` NULL slots; the caller keeps it alive.
inline std::shared_ptr<instance_data> make_record(const declaration* decl, std::uint32_t id, std::size_t slots) {
    return std::make_shared<instance_data>(nullptr, decl, id, variant_array(slots));
}

} // namespace kestrum::test
