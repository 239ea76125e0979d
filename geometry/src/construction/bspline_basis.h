#pragma once

// B-spline curves in homogeneous form: the full knot vector and the derivatives of the weighted
// control polygon.

#include <vector>

#include <Eigen/Core>

#include "kestrum/taxonomy/curves.h"

namespace kestrum::geom::impl {

// Each distinct knot repeated by its multiplicity. The counts are checked (in 64 bits) before
// anything is expanded, so absurd multiplicities are refused without allocating. Throws
// "Inconsistent B-spline curve definition".
std::vector<double> bspline_knot_vector(const taxonomy::bspline_curve& c);

// Derivatives 0 ... order (order at most the degree) at u of the curve whose weighted control
// points are the columns of `control`; column k of the result is derivative k. The knot span is
// found so that every index stays inside the knot vector whatever the knots' order.
Eigen::Matrix4Xd homogeneous_derivatives(const std::vector<double>& knots, const Eigen::Matrix4Xd& control,
                                         int degree, int order, double u);

} // namespace kestrum::geom::impl
