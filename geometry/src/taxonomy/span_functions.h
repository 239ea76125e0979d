#pragma once

#include <memory>

#include <Eigen/Core>

#include "kestrum/taxonomy/curves.h"
#include "kestrum/taxonomy/function_items.h"

namespace kestrum::geom::taxonomy::impl {

// A span along a circular arc: x runs along the tangent in the direction of travel, z is the
// circle's axis and y = z x x, so y points to the centre (for a positive radius) while the angle
// grows and away from it while the angle falls.
class circle_edge_function : public span_function {
public:
    std::shared_ptr<circle> basis;
    // The circle parameter (radians) at u = 0.
    double start_angle;
    // Whether the angle grows along the span; an arc trimmed from a larger to a smaller angle runs
    // backwards round the circle.
    bool increasing;

    circle_edge_function(std::shared_ptr<circle> basis, double start_angle, bool increasing = true);
    Eigen::Matrix4d operator()(double u) const override;
};

// A straight span: x along the direction, z the upward normal in the vertical plane through it.
class line_edge_function : public span_function {
public:
    Eigen::Vector3d origin;
    // Unit length, or the zero vector for a segment of length zero.
    Eigen::Vector3d direction;

    line_edge_function(const Eigen::Vector3d& origin, const Eigen::Vector3d& direction);
    Eigen::Matrix4d operator()(double u) const override;
};

} // namespace kestrum::geom::taxonomy::impl
