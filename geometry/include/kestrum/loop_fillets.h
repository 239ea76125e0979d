#pragma once

// Corners of a loop of straight edges rounded in three dimensions with arcs of one radius.

#include <array>
#include <memory>
#include <optional>

#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom {

// One corner: where it is, its radius, the edge that ends at it and the edge that starts at it.
struct profile_point_with_edges_3d {
    std::array<double, 3> point{};
    std::optional<double> radius;
    std::shared_ptr<taxonomy::edge> previous;
    std::shared_ptr<taxonomy::edge> next;
};

// Rounds every corner of a closed loop, or every inner corner of an open one, in place, and
// returns the loop. A corner whose tangent points would not fit on its edges (half an edge when
// the edge's other end is rounded too) stays sharp; such corners are counted in one warning on the
// root logger. Tangent points that take all the room of an edge fit: they meet, and the straight
// edge left without length is dropped. Straight corners and corners on edges shorter than `tolerance` stay sharp silently.
// Every edge must be present and have point trims: otherwise, and for a missing loop,
// std::bad_variant_access is thrown and the loop is left as it was.
std::shared_ptr<taxonomy::loop> fillet_loop(std::shared_ptr<taxonomy::loop> loop, double radius, double tolerance);

} // namespace kestrum::geom
