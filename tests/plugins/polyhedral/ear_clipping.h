#pragma once

// Triangulation of a planar polygon with holes by ear clipping: each hole is first joined to the
// outline where it touches it or another hole, or else by a bridge to a vertex it can see, then ears
// are cut off each of the pieces without holes that the outline, holes and bridges enclose.

#include "polyhedral/box_tree.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrum::geom::polyhedral {

// The working arrays of cutting a ring, kept by the caller from face to face: a kernel cuts the
// faces of a shape one after the other, and fresh arrays for each face cost more than cutting a
// small one. Owned by the caller rather than by each thread: an object a thread keeps needs a
// destructor registered on that thread, which ends the process when memory has run out.
struct cutting_arrays {
    std::vector<std::size_t> prev;
    std::vector<std::size_t> next;
    std::vector<std::uint64_t> ticket;
    // The reflex corners, as items of `reflex`, and each corner's item.
    std::vector<std::size_t> reflex_corner;
    std::vector<std::size_t> reflex_item;
    std::vector<Eigen::AlignedBox2d> reflex_boxes;
    box_tree reflex;
    // A first-in first-out queue: taken from `queue_head` on, appended at the end.
    std::vector<std::pair<std::size_t, std::uint64_t>> queue;
    std::size_t queue_head = 0;
};

// `loops` holds the outline first, then the holes, each without a closing repeat of its first
// point. The triangles index the points of all loops counted one after the other, and wind
// counter-clockwise when the outline does; a clockwise outline gives clockwise triangles. Repeated
// points, loops of fewer than three distinct points and copies of an earlier hole are skipped. Holes
// may touch the outline and one another, at corners or along edges: the triangles still cover the
// face once. Holes that overlap have no such cover, but are cut without fault. A polygon too damaged to have
// an ear left is still covered: its remaining corners are cut off one after the other.
std::vector<std::array<int, 3>> ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops);
// The same triangles, replacing the contents of `out`, whose storage is reused, as are the arrays.
void ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops, std::vector<std::array<int, 3>>& out);
void ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops, std::vector<std::array<int, 3>>& out,
              cutting_arrays& arrays);

} // namespace kestrum::geom::polyhedral
