#pragma once

// The number of points a curve polygon will have, known before any of them is made, so that a
// construction can hold its total against the ceiling first.

#include <cstddef>

#include "kestrum/taxonomy/curves.h"

namespace kestrum::geom::impl {

// The size of c.to_polygon(s, u0, u1, n), with the same refusals.
std::size_t polygon_point_count(const taxonomy::curve& c, const settings& s, double u0, double u1, int n);

} // namespace kestrum::geom::impl
