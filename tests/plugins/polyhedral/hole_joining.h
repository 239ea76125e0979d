#pragma once

// The holes of a planar polygon joined to its outline, so that ears can be cut from rings without
// holes.

#include <Eigen/Core>

#include <vector>

namespace kestrum::geom::polyhedral {

// The polygon cut into pieces without holes, each a ring of indices into `points`, counter-clockwise,
// to be cut into ears on its own. Holes that touch the outline or one another (at a corner, with a
// corner on an edge, or along an edge) are joined where they touch; any other hole, or group of
// holes touching one another, is joined by a bridge from its rightmost corner to a corner it sees of
// what is joined already. The pieces are what the outline, the holes and the bridges enclose: one
// ring when no hole touches anything, a piece of its own for each region that touching holes close
// off. A hole with the same corners in the same order as an earlier one adds nothing and is left
// out. The outline winds counter-clockwise and the holes clockwise, each a ring of three or more
// indices of points, no index in two places. A corner counts as on a line when twice the area it
// spans with a piece of the line is within `slack`.
std::vector<std::vector<int>> join_holes(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& outline,
                                         const std::vector<std::vector<int>>& holes, double slack);

} // namespace kestrum::geom::polyhedral
