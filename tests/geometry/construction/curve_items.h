/*
 * Wraps the setup of circles, edges, loops and placements so that a test can name a curve in one
 * expression. What the builders return is a freshly made shared item that the test may still
 * alter, for instance by setting segments, closed or orientation before it asks for a polygon.
 */
#pragma once

// Small builders of curve items for the construction tests.

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/conversion/error_text.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy.h"

namespace kestrum::geom::curve_test {

using namespace taxonomy;
using test::error_text;
namespace sd = settings_detail;

inline constexpr double pi = 3.141592653589793;

// The offset fills the fourth column, so the matrix acts on column vectors.
inline std::shared_ptr<matrix4> translated(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.col(3) << x, y, z, 1.0;
    return make<matrix4>(m);
}

inline std::shared_ptr<point3> point(double x, double y, double z = 0.0) { return make<point3>(x, y, z); }

inline std::shared_ptr<circle> a_circle(double radius, std::shared_ptr<matrix4> placement = nullptr) {
    auto c = make<circle>();
    c->radius = radius;
    c->matrix = std::move(placement);
    return c;
}

// A sense that is not passed stays unset, which is a third state beside true and false.
inline std::shared_ptr<edge> an_edge(std::shared_ptr<item> basis, trim start, trim end,
                                     std::optional<bool> sense = std::nullopt) {
    auto e = make<edge>();
    e->basis = std::move(basis);
    e->start = std::move(start);
    e->end = std::move(end);
    e->sense = sense;
    return e;
}

// An edge without a basis runs straight between its two trim points.
inline std::shared_ptr<edge> segment(std::shared_ptr<point3> a, std::shared_ptr<point3> b) {
    return an_edge(nullptr, std::move(a), std::move(b));
}

inline std::shared_ptr<loop> loop_of(std::vector<std::shared_ptr<edge>> edges) {
    auto l = make<loop>();
    l->children = std::move(edges);
    return l;
}

// Measures the length of the difference, not each coordinate. A NaN on either side makes the
// comparison false and so fails.
inline void expect_near(const Eigen::Vector3d& actual, const Eigen::Vector3d& expected, double tolerance = 1e-12) {
    EXPECT_LE((actual - expected).norm(), tolerance) << "actual " << actual.transpose() << ", expected "
                                                     << expected.transpose();
}

} // namespace kestrum::geom::curve_test
