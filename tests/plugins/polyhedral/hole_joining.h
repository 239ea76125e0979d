#pragma once

// The holes of a planar polygon joined to its outline, so that ears can be cut from one ring.

#include <Eigen/Core>

#include <vector>

namespace kestrum::geom::polyhedral {

// One ring of indices into `points` that runs around `outline` and, along a bridge there and back
// the same way, around each of `holes`: the bridge joins a hole's rightmost corner to a corner it
// sees of what is joined already. The outline winds counter-clockwise and the holes clockwise, each
// a ring of three or more indices of finite points, no index in two places. A corner counts as on a
// line when twice the area it spans with a piece of the line is within `slack`.
std::vector<int> join_holes(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& outline,
                            const std::vector<std::vector<int>>& holes, double slack);

} // namespace kestrum::geom::polyhedral
