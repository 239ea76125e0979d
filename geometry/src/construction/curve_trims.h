#pragma once

// What the polygon and evaluation routines share about trimmed curves: the straight case, the
// curve found under nested trims, and the curve parameter of a trim.

#include <Eigen/Core>

#include "kestrum/taxonomy/curves.h"

namespace kestrum::geom::impl {

// One full turn of a conic's angle parameter.
inline constexpr double two_pi = 6.283185307179586;

// The point a trim holds, or null when it holds a parameter, nothing or an empty pointer.
const taxonomy::point3* trim_point(const taxonomy::trim& t);

// A straight segment: no basis or a line basis, and two point trims.
bool is_straight(const taxonomy::trimmed_curve& c);

// The curve under the trimmed curve; nested trimmed curves are passed through without their
// trims, senses, orientations or placements. Throws "Unsupported curve basis" when none is found.
const taxonomy::curve& basis_curve(const taxonomy::trimmed_curve& c);

// The parameter of the curve at the trim; a point trim is taken into the curve's local frame and
// projected by the curve's kind.
double curve_parameter(const taxonomy::item* basis, const taxonomy::trim& t);

// The placement's components, or null when the placement is absent or has none.
const Eigen::Matrix4d* placement_of(const taxonomy::geom_item& item);

// M applied to a point as an affine map.
inline Eigen::Vector3d transform_point(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) {
    return m.topLeftCorner<3, 3>() * p + m.topRightCorner<3, 1>();
}

} // namespace kestrum::geom::impl
