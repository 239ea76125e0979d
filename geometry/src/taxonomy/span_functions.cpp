/*
 * Turns a distance u along an arc or a straight segment into a placement matrix. Both functions
 * compute a point, a z axis and a travel direction, then hand them to frame(), which leaves the
 * orthogonal axes to matrix4::init. Neither checks u against a span length, so the caller keeps it
 * in range.
 */
#include "taxonomy/span_functions.h"

#include <cmath>
#include <utility>

#include <Eigen/Geometry>

namespace kestrum::geom::taxonomy::impl {

namespace {

// The frame the way every placement of the taxonomy is built, identity test included.
Eigen::Matrix4d frame(const Eigen::Vector3d& origin, const Eigen::Vector3d& z, const Eigen::Vector3d& x_ref) {
    // Returned by value because m, which holds the components, dies here.
    matrix4 m;
    m.init(origin, z, x_ref);
    return m.ccomponents();
}

// Divides by the length only when there is one, so a zero vector stays zero.
Eigen::Vector3d unit_or_zero(const Eigen::Vector3d& v) {
    const double squared = v.squaredNorm();
    return squared > 0.0 ? Eigen::Vector3d(v / std::sqrt(squared)) : v;
}

} // namespace

circle_edge_function::circle_edge_function(std::shared_ptr<circle> basis, double start_angle, bool increasing)
    : basis(std::move(basis)), start_angle(start_angle), increasing(increasing) {}

Eigen::Matrix4d circle_edge_function::operator()(double u) const {
    const double r = basis->radius;
    const double turn = increasing ? 1.0 : -1.0;
    const Eigen::Matrix4d& m = basis->matrix ? basis->matrix->ccomponents() : eigen_defaults<Eigen::Matrix4d>();
    // Arc length over radius gives the angle, so the radius must not be zero. With r = 2, start 0
    // and u = pi, theta is pi/2: the point is (0, 2) in the circle's plane and the increasing
    // tangent (-1, 0).
    const double theta = turn * u / r + start_angle;
    const Eigen::Vector3d p = (m * Eigen::Vector4d(r * std::cos(theta), r * std::sin(theta), 0.0, 1.0)).head<3>();
    // The fourth component is 0, so the circle's translation does not reach the tangent; the point
    // above uses 1.
    const Eigen::Vector3d t =
        (m * Eigen::Vector4d(-turn * std::sin(theta), turn * std::cos(theta), 0.0, 0.0)).head<3>();
    const Eigen::Vector3d z = m.col(2).head<3>();
    return frame(p, z, t);
}

line_edge_function::line_edge_function(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction)
    : origin(origin), direction(direction) {}

Eigen::Matrix4d line_edge_function::operator()(double u) const {
    const Eigen::Vector3d p = origin + u * direction;
    // For direction (1, 0, 0), v is (0, 1, 0) and w is (0, 0, 1). A vertical or zero direction
    // makes v and w zero, and init then gives zero axis columns.
    const Eigen::Vector3d v = unit_or_zero(Eigen::Vector3d::UnitZ().cross(direction));
    const Eigen::Vector3d w = unit_or_zero(direction.cross(v));
    return frame(p, w, direction);
}

} // namespace kestrum::geom::taxonomy::impl
