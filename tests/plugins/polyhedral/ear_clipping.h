#pragma once

// Triangulation of a planar polygon with holes by ear clipping: each hole is first joined to the
// outline by a bridge to a vertex it can see, then ears are cut off the single outline that results.

#include <Eigen/Core>

#include <array>
#include <vector>

namespace kestrum::geom::polyhedral {

// `loops` holds the outline first, then the holes, each without a closing repeat of its first
// point. The triangles index the points of all loops counted one after the other, and wind
// counter-clockwise when the outline does; a clockwise outline gives clockwise triangles. Repeated
// points and loops of fewer than three distinct points are skipped. A polygon too damaged to have
// an ear left is still covered: its remaining corners are cut off one after the other.
std::vector<std::array<int, 3>> ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops);
// The same triangles, replacing the contents of `out`, whose storage is reused.
void ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops, std::vector<std::array<int, 3>>& out);

} // namespace kestrum::geom::polyhedral
