#pragma once

// Triangulation of a planar polygon with holes by ear clipping: each hole is first joined to the
// outline where it touches it or another hole, or else by a bridge to a vertex it can see, then ears
// are cut off each of the pieces without holes that the outline, holes and bridges enclose.

#include <Eigen/Core>

#include <array>
#include <vector>

namespace kestrum::geom::polyhedral {

// `loops` holds the outline first, then the holes, each without a closing repeat of its first
// point. The triangles index the points of all loops counted one after the other, and wind
// counter-clockwise when the outline does; a clockwise outline gives clockwise triangles. Repeated
// points, loops of fewer than three distinct points and copies of an earlier hole are skipped. Holes
// may touch the outline and one another, at corners or along edges: the triangles still cover the
// face once. Holes that overlap have no such cover, but are cut without fault. A polygon too damaged to have
// an ear left is still covered: its remaining corners are cut off one after the other.
std::vector<std::array<int, 3>> ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops);
// The same triangles, replacing the contents of `out`, whose storage is reused.
void ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops, std::vector<std::array<int, 3>>& out);

} // namespace kestrum::geom::polyhedral
