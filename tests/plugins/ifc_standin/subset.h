#pragma once

// The IFC entities the stand-in mapping translates. Anything else met where geometry is read makes
// the mapping throw std::runtime_error "Unsupported <entity name>", so the representation (with
// every product that shares it) is logged and skipped. Entities IFC2X3 lacks are marked: that
// schema's build leaves them out.

#include <array>
#include <string_view>

namespace kestrum::geom::standin {

struct subset_entry {
    std::string_view name;
    // Present from IFC4 on.
    bool from_ifc4;
};

inline constexpr std::array<subset_entry, 39> subset{{
    // Products, placements and representations.
    {"IfcLocalPlacement", false},
    {"IfcAxis2Placement3D", false},
    {"IfcAxis2Placement2D", false},
    {"IfcCartesianPoint", false},
    {"IfcDirection", false},
    {"IfcProductDefinitionShape", false},
    {"IfcShapeRepresentation", false},
    // Extrusions and their profiles.
    {"IfcExtrudedAreaSolid", false},
    {"IfcRectangleProfileDef", false},
    {"IfcCircleProfileDef", false},
    {"IfcArbitraryClosedProfileDef", false},
    {"IfcArbitraryProfileDefWithVoids", false},
    {"IfcPolyline", false},
    {"IfcIndexedPolyCurve", true},
    {"IfcLineIndex", true},
    {"IfcArcIndex", true},
    {"IfcCartesianPointList2D", true},
    {"IfcCartesianPointList3D", true},
    // Face sets and breps.
    {"IfcTriangulatedFaceSet", true},
    {"IfcPolygonalFaceSet", true},
    {"IfcIndexedPolygonalFace", true},
    {"IfcIndexedPolygonalFaceWithVoids", true},
    {"IfcFacetedBrep", false},
    {"IfcClosedShell", false},
    {"IfcFace", false},
    {"IfcFaceBound", false},
    {"IfcFaceOuterBound", false},
    {"IfcPolyLoop", false},
    // Mapped items.
    {"IfcMappedItem", false},
    {"IfcRepresentationMap", false},
    {"IfcCartesianTransformationOperator3D", false},
    {"IfcCartesianTransformationOperator3DnonUniform", false},
    // Styles.
    {"IfcStyledItem", false},
    {"IfcPresentationStyleAssignment", false},
    {"IfcSurfaceStyle", false},
    {"IfcSurfaceStyleShading", false},
    {"IfcSurfaceStyleRendering", false},
    {"IfcColourRgb", false},
    // Openings.
    {"IfcOpeningElement", false},
}};

} // namespace kestrum::geom::standin
