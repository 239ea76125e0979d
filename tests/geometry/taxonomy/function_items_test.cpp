/*
 * Checks functions that run along a length: their domains, the functions they refer to, and the
 * 4x4 frames that straight and circular spans return. Piecewise functions chain spans end to end;
 * gradient, cant and offset functions build on other functions and share them rather than copy
 * them. The domain tests need only span lengths, while the frame tests call the span functions
 * directly and compare whole matrices, with a tolerance where rounding enters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

#include "geometry/taxonomy/frame_columns.h"
#include "kestrum/taxonomy.h"
#include "taxonomy/span_functions.h"

using namespace kestrum::geom::taxonomy;
using Eigen::Vector3d;

namespace {

// The null function is enough because these tests read a span's length and identity but never
// evaluate it.
std::shared_ptr<functor_item> span_of(double length) { return make<functor_item>(length, nullptr, 5, 1); }

// The domain runs from start over the sum of the lengths: start 10 with lengths 2 and 3 ends at
// 15, and an empty list leaves the end at the start.
std::shared_ptr<piecewise_function> course(double start, const std::vector<double>& lengths) {
    piecewise_function::spans_type spans;
    for (const double l : lengths) {
        spans.push_back(span_of(l));
    }
    return make<piecewise_function>(start, spans);
}

double distance(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) { return (a - b).cwiseAbs().maxCoeff(); }

} // namespace

TEST(function_items, domains) {
    const auto horizontal = course(0.0, {60.0, 40.0});
    const auto vertical = course(5.0, {75.0});
    // Horizontal covers 0 to 100 and vertical 5 to 80, so the gradient gets their overlap, 5 to
    // 80.
    const auto gradient = make<gradient_function>(horizontal, vertical);
    // The cant course covers 10 to 110; overlapped with the gradient this leaves 10 to 80, the
    // start from one function and the end from the other.
    const auto cant = make<cant_function>(gradient, course(10.0, {100.0}));
    // The offset course covers only 0 to 1, yet the table expects 10 to 80: the domain is that of
    // the basis, not an overlap.
    const auto offset = make<offset_function>(cant, course(0.0, {1.0}));
    const auto functor = span_of(7.0);
    const auto empty = course(4.0, {});

    struct domain_case {
        const char* name;
        std::shared_ptr<const function_item> f;
        double start, end, length;
    };
    const domain_case table[] = {
        {"functor item", functor, 0.0, 7.0, 7.0},
        {"piecewise function", course(10.0, {2.0, 3.0}), 10.0, 15.0, 5.0},
        {"empty piecewise function", empty, 4.0, 4.0, 0.0},
        {"gradient", gradient, 5.0, 80.0, 75.0},
        {"cant", cant, 10.0, 80.0, 70.0},
        {"offset", offset, 10.0, 80.0, 70.0},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.f->start(), row.start);
        EXPECT_EQ(row.f->end(), row.end);
        EXPECT_EQ(row.f->length(), row.length);
    }
    EXPECT_TRUE(empty->is_empty());
    EXPECT_FALSE(horizontal->is_empty());
    // In functor_item, length is a data member that hides the base's method of that name; the
    // table reaches the method through its function_item pointers.
    EXPECT_EQ(functor->length, 7.0);
}

TEST(function_items, accessors_share_the_referenced_functions) {
    const auto horizontal = course(0.0, {1.0});
    const auto vertical = course(0.0, {1.0});
    const auto gradient = make<gradient_function>(horizontal, vertical);
    EXPECT_EQ(gradient->get_horizontal(), horizontal);
    EXPECT_EQ(gradient->get_vertical(), vertical);
    const auto cant = make<cant_function>(gradient, vertical);
    EXPECT_EQ(cant->get_gradient(), gradient);
    EXPECT_EQ(cant->get_cant(), vertical);
    const auto offset = make<offset_function>(cant, horizontal);
    EXPECT_EQ(offset->get_basis(), cant);
    EXPECT_EQ(offset->get_offset(), horizontal);
}

TEST(function_items, parts_are_concatenated_and_their_starts_ignored) {
    const auto a = course(100.0, {2.0, 3.0});
    const auto b = course(200.0, {4.0});
    // The joined function starts at its own 1, not at 100 or 200, and adds 2 + 3 + 4, which puts
    // its end at 10.
    const auto joined = make<piecewise_function>(1.0, std::vector<std::shared_ptr<piecewise_function>>{a, b});
    ASSERT_EQ(joined->spans().size(), 3u);
    EXPECT_EQ(joined->spans()[0], a->spans()[0]);
    EXPECT_EQ(joined->spans()[1], a->spans()[1]);
    EXPECT_EQ(joined->spans()[2], b->spans()[0]);
    EXPECT_EQ(joined->start(), 1.0);
    EXPECT_EQ(joined->end(), 10.0);
    EXPECT_TRUE(joined->instance.expired());
}

TEST(function_items, function_items_refuse_reversal) {
    EXPECT_THROW(span_of(1.0)->reverse(), topology_error);
}

TEST(span_functions, a_straight_span_runs_along_its_direction) {
    const impl::line_edge_function moved(Vector3d(1, 2, 0), Vector3d(1, 0, 0));
    EXPECT_EQ(moved(3.0), frame_columns(Vector3d::UnitX(), Vector3d::UnitY(), Vector3d::UnitZ(), Vector3d(4, 2, 0)));
    const impl::line_edge_function at_origin(Vector3d::Zero(), Vector3d(1, 0, 0));
    EXPECT_EQ(at_origin(0.0), Eigen::Matrix4d::Identity());

    // y points left of the direction, z up.
    const impl::line_edge_function diagonal(Vector3d::Zero(), Vector3d(0.6, 0.8, 0));
    // Five units along (0.6, 0.8) reach (3, 4); 0.6 and 0.8 have no exact binary form, hence the
    // tolerance.
    EXPECT_LE(distance(diagonal(5.0), frame_columns(Vector3d(0.6, 0.8, 0), Vector3d(-0.8, 0.6, 0), Vector3d::UnitZ(),
                                              Vector3d(3, 4, 0))),
              1e-12);
}

TEST(span_functions, a_vertical_or_zero_direction_leaves_only_the_origin) {
    // Neither direction has a horizontal part to derive x and y from, so the axis columns are zero
    // and the result is no rotation. The origin still follows the direction: at 2.0 the vertical
    // case stands at (1, 2, 5), the zero one at (1, 2, 3).
    for (const Vector3d& d : {Vector3d(0, 0, 1), Vector3d(0, 0, 0)}) {
        const impl::line_edge_function f(Vector3d(1, 2, 3), d);
        const Vector3d zero = Vector3d::Zero();
        EXPECT_EQ(f(2.0), frame_columns(zero, zero, zero, Vector3d(1, 2, 3) + 2.0 * d));
    }
}

TEST(span_functions, a_circular_span_has_the_tangent_as_x_and_the_centre_along_y) {
    const auto c = make<circle>();
    c->radius = 2.0;
    const impl::circle_edge_function f(c, 0.0);
    // The argument is arc length, not angle: pi along a radius of 2 is a quarter turn, to (0, 2,
    // 0), where the tangent is -x and y points back to the centre.
    EXPECT_LE(distance(f(std::numbers::pi),
                       frame_columns(Vector3d(-1, 0, 0), Vector3d(0, -1, 0), Vector3d::UnitZ(), Vector3d(0, 2, 0))),
              1e-12);

    // On a placed circle the frame follows the placement, starting from the start angle.
    c->matrix = make<matrix4>(Vector3d(10, 0, 0), Vector3d(0, 0, 1));
    const impl::circle_edge_function placed(c, std::numbers::pi / 2);
    EXPECT_LE(distance(placed(0.0),
                       frame_columns(Vector3d(-1, 0, 0), Vector3d(0, -1, 0), Vector3d::UnitZ(), Vector3d(10, 2, 0))),
              1e-12);
    // A quarter turn on from the start angle pi/2 reaches angle pi, which is (-2, 0, 0) on the
    // circle and (8, 0, 0) once placed.
    EXPECT_LE(distance(placed(std::numbers::pi),
                       frame_columns(Vector3d(0, -1, 0), Vector3d(1, 0, 0), Vector3d::UnitZ(), Vector3d(8, 0, 0))),
              1e-12);
}

TEST(span_functions, a_frame_within_rounding_of_the_identity_is_exactly_the_identity) {
    // The unit circle around (0, 1, 0) passes the origin at angle -pi/2 with tangent +x; cos(-pi/2)
    // leaves entries of about 6e-17.
    const auto c = make<circle>();
    c->radius = 1.0;
    c->matrix = make<matrix4>(Vector3d(0, 1, 0), Vector3d(0, 0, 1));
    const impl::circle_edge_function f(c, -std::numbers::pi / 2);
    // The match must be exact: leftovers of 6e-17 would pass the tolerance used above but fail
    // here.
    EXPECT_EQ(f(0.0), Eigen::Matrix4d::Identity());
}

TEST(function_items, empty_referenced_functions_are_refused) {
    const auto pw = course(0.0, {1.0});
    const auto gradient = make<gradient_function>(pw, pw);
    const std::shared_ptr<piecewise_function> none;
    // In these pairs one argument is null beside a valid one, so each check is exercised by
    // itself.
    EXPECT_THROW(make<gradient_function>(none, pw), std::invalid_argument);
    EXPECT_THROW(make<gradient_function>(pw, none), std::invalid_argument);
    EXPECT_THROW(make<cant_function>(nullptr, pw), std::invalid_argument);
    EXPECT_THROW(make<cant_function>(gradient, none), std::invalid_argument);
    EXPECT_THROW(make<offset_function>(nullptr, pw), std::invalid_argument);
    EXPECT_THROW(make<offset_function>(gradient, none), std::invalid_argument);
    EXPECT_THROW(make<piecewise_function>(0.0, piecewise_function::spans_type{nullptr}), std::invalid_argument);
    EXPECT_THROW(make<piecewise_function>(0.0, std::vector<std::shared_ptr<piecewise_function>>{pw, none}),
                 std::invalid_argument);
}
