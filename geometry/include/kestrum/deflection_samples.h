#pragma once

// Adaptive sampling of a one-parameter family of geometry (an alignment curve, a loft along its
// directrix) so that straight pieces between samples stay within a linear and an angular
// deflection of the true shape.

#include <functional>
#include <vector>

#include <Eigen/Core>

namespace kestrum::geom {

// The family at one parameter: its position and the polylines that belong to it. Polyline i of
// one sample corresponds to polyline i of every other, point k to point k.
struct sampled_section {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    std::vector<std::vector<Eigen::Vector3d>> polylines;
};

// The sorted breakpoints (those within min_step of a kept one dropped) with the parameters that
// bisection adds between them. Intervals no longer than max(min_step, linear) are never split.
// Throws std::runtime_error when that stop length is not positive, and "Too many curve segments
// requested" when the result would hold more than a million intervals. Exceptions of fn pass
// through.
std::vector<double> deflection_samples(std::vector<double> breakpoints,
                                       const std::function<sampled_section(double)>& fn, double linear,
                                       double angular, double min_step);

} // namespace kestrum::geom
