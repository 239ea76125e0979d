#pragma once

// Span functions and function items for the alignment tests.

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "kestrum/taxonomy/function_items.h"

namespace kestrum::geom::test {

// A placement written as its three axes and its origin, with the given bottom row.
inline Eigen::Matrix4d frame(const Eigen::Vector3d& x, const Eigen::Vector3d& y, const Eigen::Vector3d& origin,
                             const Eigen::Vector4d& bottom = Eigen::Vector4d(0, 0, 0, 1)) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Zero();
    m.block<3, 1>(0, 0) = x;
    m.block<3, 1>(0, 1) = y;
    m.block<3, 1>(0, 2) = x.cross(y);
    m.block<3, 1>(0, 3) = origin;
    m.row(3) = bottom.transpose();
    return m;
}

// Straight along x from x0; a curvature, when given, is stored in the bottom row as a span
// function may do.
class straight_span : public taxonomy::span_function {
public:
    explicit straight_span(double x0 = 0.0, double curvature = 0.0) : x0_(x0), curvature_(curvature) {}
    Eigen::Matrix4d operator()(double u) const override {
        return frame({1, 0, 0}, {0, 1, 0}, {x0_ + u, 0, 0}, {curvature_, 0, 0, 1});
    }

private:
    double x0_;
    double curvature_;
};

// A left-turning arc from the origin heading along x; counts its calls, and throws "span failed"
// while `fail` is set.
class arc_span : public taxonomy::span_function {
public:
    explicit arc_span(double radius) : radius_(radius) {}
    Eigen::Matrix4d operator()(double u) const override {
        ++calls;
        if (fail) {
            throw std::runtime_error("span failed");
        }
        const double a = u / radius_;
        return frame({std::cos(a), std::sin(a), 0}, {-std::sin(a), std::cos(a), 0},
                     {radius_ * std::sin(a), radius_ * (1 - std::cos(a)), 0});
    }

    mutable std::atomic<int> calls{0};
    std::atomic<bool> fail{false};

private:
    double radius_;
};

// A profile in the x-y plane: x is the distance, y the elevation rising with the slope; the
// tangent is the first axis. In the x-z plane instead when `upright`, with the y translation
// given apart (as a cant function raises its origin).
class sloped_span : public taxonomy::span_function {
public:
    sloped_span(double elevation, double slope, bool upright = false, double y = 0.0)
        : elevation_(elevation), slope_(slope), upright_(upright), y_(y) {}
    Eigen::Matrix4d operator()(double u) const override {
        const double n = std::hypot(1.0, slope_);
        if (upright_) {
            return frame(Eigen::Vector3d(1, 0, slope_) / n, {0, 1, 0}, {u, y_, elevation_ + slope_ * u});
        }
        return frame(Eigen::Vector3d(1, slope_, 0) / n, Eigen::Vector3d(-slope_, 1, 0) / n,
                     {u, elevation_ + slope_ * u, 0});
    }

private:
    double elevation_;
    double slope_;
    bool upright_;
    double y_;
};

inline std::shared_ptr<taxonomy::functor_item> span_of(double length, std::shared_ptr<taxonomy::span_function> f) {
    return taxonomy::make<taxonomy::functor_item>(length, std::move(f), 0, 0);
}

inline std::shared_ptr<taxonomy::piecewise_function>
piecewise(double start, const std::vector<std::shared_ptr<const taxonomy::function_item>>& spans) {
    return taxonomy::make<taxonomy::piecewise_function>(start, spans);
}

inline void expect_values_near(const std::vector<double>& actual, const std::vector<double>& expected,
                               const std::string& what, double tolerance = 1e-12) {
    ASSERT_EQ(actual.size(), expected.size()) << what;
    for (std::size_t i = 0; i < actual.size(); ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << what << " [" << i << "]";
    }
}

inline Eigen::Vector3d origin_of(const Eigen::Matrix4d& m) { return m.block<3, 1>(0, 3); }

} // namespace kestrum::geom::test
