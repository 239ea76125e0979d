#pragma once

// Profiles of the stand-in mapping: the closed outlines that extrusions sweep, as taxonomy faces in
// the profile's plane (outer loop first, then the voids), in metres (`length_unit` is the size of
// the file's length unit in metres).

#include "kestrum/express.h"
#include "kestrum/taxonomy/topology.h"

#include <memory>

namespace kestrum::geom::standin {

// An IfcRectangleProfileDef, IfcCircleProfileDef, IfcArbitraryClosedProfileDef or
// IfcArbitraryProfileDefWithVoids.
std::shared_ptr<taxonomy::face> profile_face(const express::entity& profile, double length_unit);

// A closed IfcPolyline or IfcIndexedPolyCurve as a loop; arcs become circle edges.
std::shared_ptr<taxonomy::loop> closed_curve_loop(const express::entity& curve, bool exterior, double length_unit);

} // namespace kestrum::geom::standin
