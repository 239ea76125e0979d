#pragma once

// Loops that touch along an edge, or where a corner of one lies on an edge of another, made to
// meet at corners.

#include "polyhedral/face_boundary.h"

#include <Eigen/Geometry>

namespace kestrum::geom::polyhedral {

// Splits each given half-edge at every corner in `touching_region` that lies on it between its
// ends, no farther than `tolerance` from it: where loops touch, the half-edges on either side then
// start and end at the same corners, the only places where the pieces of the face are told apart.
void split_at_touching_corners(face_boundary& boundary, const Eigen::AlignedBox2d& touching_region, double tolerance);

} // namespace kestrum::geom::polyhedral
