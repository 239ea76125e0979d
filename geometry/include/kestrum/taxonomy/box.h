#pragma once

// An axis-aligned box as a boundary representation built of taxonomy items.

#include <memory>

#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom {

// A solid with one shell of six faces, each bounded by one exterior loop of four straight edges
// between point corners, on the planes x, x + dx, y, y + dy, z, z + dz in that order. With positive
// extents every loop winds so that its right-hand normal points into the box, and every box edge
// is run through by its two faces in opposite directions. Within a face an edge's end point is the
// next edge's start point object; faces share no point objects, and the shell's closed flag is left
// unset. Nothing is validated: zero, negative or non-finite values give a box built by the same
// rule.
std::shared_ptr<taxonomy::solid> create_box(double x, double y, double z, double dx, double dy, double dz);
// The same at the origin.
std::shared_ptr<taxonomy::solid> create_box(double dx, double dy, double dz);

} // namespace kestrum::geom
