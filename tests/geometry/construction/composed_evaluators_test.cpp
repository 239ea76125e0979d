/*
 * Checks function items made of two parts: a gradient puts a vertical profile on a course, a cant
 * function adds to a gradient, and an offset function places one function in the frame of another.
 * They are evaluated through function_item_evaluator into 4x4 placements and compared with known
 * numbers or with the placements of their parts. Further tests cover domains, breakpoints and
 * parts that cannot be evaluated, and call merge_boundaries and helmert_curve_point directly. The
 * failure test uses the root logger, which the whole process shares.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "construction/merge_boundaries.h"
#include "geometry/construction/curve_items.h"
#include "geometry/construction/span_functions.h"
#include "kestrum/fn_evaluators.h"
#include "kestrum/function_item_evaluator.h"
#include "kestrum/helmert_curve_point.h"
#include "kestrum/logger.h"

using namespace kestrum::geom;
using namespace kestrum::geom::test;
using namespace kestrum::geom::curve_test;
using kestrum::logger;

namespace {

// A function item of no kind that can be evaluated.
class bare_function : public function_item {
public:
    double start() const override { return 0.0; }
    double end() const override { return 1.0; }
    item* clone_() const override { return new bare_function(*this); }
    // The general kind matches no concrete function, so an evaluator can be constructed on this
    // item but has nothing to evaluate it with.
    kinds kind() const override { return kinds::function_item; }
    std::size_t calc_hash() const override { return 0; }
};

std::shared_ptr<piecewise_function> one_span(double start, double length, std::shared_ptr<span_function> f) {
    return piecewise(start, {span_of(length, std::move(f))});
}

std::shared_ptr<piecewise_function> straight_course(double length = 100) {
    return one_span(0, length, std::make_shared<straight_span>());
}

std::shared_ptr<piecewise_function> profile(double elevation, double slope, double length = 100) {
    return one_span(0, length, std::make_shared<sloped_span>(elevation, slope));
}

// Column 0 of the result is the tangent, column 1 the side and column 3 the origin. Each call
// builds its own evaluator, so no call depends on an earlier one.
Eigen::Matrix4d placement(const std::shared_ptr<const function_item>& item, double u) {
    return function_item_evaluator(settings(), item, logger::root()).evaluate(u);
}

double slope_of(const Eigen::Vector3d& tangent) { return tangent.z() / std::hypot(tangent.x(), tangent.y()); }

} // namespace

TEST(composed_evaluators, a_flat_profile_lifts_the_course_to_its_elevation) {
    const auto item = make<gradient_function>(straight_course(), profile(5, 0));
    for (const double u : {0.0, 12.5, 100.0}) {
        const Eigen::Matrix4d m = placement(item, u);
        expect_near(origin_of(m), {u, 0, 5});
        EXPECT_TRUE((m.topLeftCorner<3, 3>().isIdentity(1e-15))) << m;
    }
}

TEST(composed_evaluators, a_rising_profile_tilts_the_tangent_but_not_the_side) {
    const auto course = one_span(0, 50, std::make_shared<arc_span>(20));
    const auto item = make<gradient_function>(course, profile(0, 1, 50));
    for (const double u : {3.0, 30.0}) {
        const Eigen::Matrix4d m = placement(item, u);
        const Eigen::Matrix4d h = placement(course, u);
        const Eigen::Vector3d tangent = m.block<3, 1>(0, 0);
        EXPECT_NEAR(slope_of(tangent), 1.0, 1e-12);
        // A slope of 1 adds one unit of height to a horizontal tangent of length 1, which makes 45
        // degrees; the side axis stays horizontal.
        expect_near(tangent.normalized(), (h.block<3, 1>(0, 0) + Eigen::Vector3d::UnitZ()).normalized());
        expect_near(m.block<3, 1>(0, 1), h.block<3, 1>(0, 1));
        EXPECT_NEAR(m(2, 3), u, 1e-12);
    }
}

TEST(composed_evaluators, cant_slopes_add_to_the_gradient_and_its_y_raises_the_origin) {
    const auto gradient = make<gradient_function>(straight_course(), profile(0, 0.02));
    const auto tilted = make<cant_function>(gradient, one_span(0, 100, std::make_shared<sloped_span>(0, 0.03, true, 0.1)));
    const auto flat = make<cant_function>(gradient, one_span(0, 100, std::make_shared<sloped_span>(0, 0, true, 0.1)));
    for (const double u : {0.0, 40.0}) {
        const Eigen::Matrix4d g = placement(gradient, u);
        const Eigen::Matrix4d m = placement(tilted, u);
        // The slopes add, 0.02 + 0.03 = 0.05. The origin rises only by the constant 0.1: at u = 40
        // the gradient gives 0.02 * 40 = 0.8 and the result is 0.9, so the cant slope turns the
        // axes without lifting the curve.
        EXPECT_NEAR(slope_of(m.block<3, 1>(0, 0)), 0.05, 1e-12);
        expect_near(origin_of(m), origin_of(g) + Eigen::Vector3d(0, 0, 0.1));
        // Without a cant slope the gradient's axes stay as they are.
        const Eigen::Matrix4d level = placement(flat, u);
        EXPECT_TRUE((level.topLeftCorner<3, 3>().isApprox(g.topLeftCorner<3, 3>(), 1e-15)));
        EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1));
    }
}

TEST(composed_evaluators, an_offset_is_taken_in_the_frame_of_its_basis) {
    const auto basis = one_span(10, 50, std::make_shared<arc_span>(30));
    const auto offset = one_span(0, 100, std::make_shared<sloped_span>(2, 0));
    const auto item = make<offset_function>(basis, offset);
    const double u = 25;
    // The order of the product matters, since the offset is expressed in the axes of the basis.
    // Both parts are read at the same u = 25, without subtracting the basis start of 10.
    EXPECT_TRUE(placement(item, u).isApprox(placement(basis, u) * placement(offset, u), 1e-15));
}

TEST(composed_evaluators, domains_come_from_the_items_and_breakpoints_from_both_parts) {
    const auto horizontal = piecewise(0, {span_of(30, std::make_shared<straight_span>()),
                                          span_of(70, std::make_shared<arc_span>(100))});
    const auto vertical = piecewise(5, {span_of(20, std::make_shared<sloped_span>(0, 0)),
                                        span_of(55, std::make_shared<sloped_span>(0, 0.01))});
    const auto gradient = make<gradient_function>(horizontal, vertical);
    // This part ends at 75.000001, before the gradient's 80, and so sets the end of the cant
    // function, while the start comes from the gradient's 5. The breakpoint 25.000001 is close
    // enough to the gradient's 25 to count as the same one.
    const auto cant = make<cant_function>(gradient, piecewise(0, {span_of(25.000001, std::make_shared<sloped_span>(0, 0, true)),
                                                                  span_of(50, std::make_shared<sloped_span>(0, 0, true))}));
    const auto offset = make<offset_function>(piecewise(10, {span_of(50, std::make_shared<straight_span>())}),
                                              straight_course(200));
    struct domain_case {
        const char* name;
        std::shared_ptr<const function_item> item;
        double start;
        double end;
        std::vector<double> boundaries;
    };
    const std::vector<domain_case> cases = {
        {"gradient", gradient, 5, 80, {5, 25, 30, 80}},
        {"cant", cant, 5, 75.000001, {5, 25, 30, 75.000001}},
        {"offset", offset, 10, 60, {10, 60}},
    };
    for (const auto& c : cases) {
        const function_item_evaluator evaluator(settings(), c.item, logger::root());
        EXPECT_DOUBLE_EQ(evaluator.function()->start(), c.start) << c.name;
        EXPECT_DOUBLE_EQ(evaluator.function()->end(), c.end) << c.name;
        expect_values_near(evaluator.boundaries(), c.boundaries, c.name);
    }
}

TEST(composed_evaluators, parts_that_cannot_be_evaluated_stop_evaluation) {
    const std::string not_initialized = "Function item not initialized";
    // The codes are counted in the root logger, even though each evaluator gets a logger of its
    // own, so root is emptied and kept in memory first.
    logger::root().clear();
    logger::root().output_format(logger::in_memory);
    const auto given = std::make_unique<logger>();
    given->output_format(logger::in_memory);
    const auto cases = std::vector<std::pair<std::shared_ptr<const function_item>, const char*>>{
        {make<offset_function>(std::make_shared<bare_function>(), straight_course()), "GEO038"},
        {make<gradient_function>(piecewise(0, {}), profile(0, 0)), "GEO037"},
        {make<gradient_function>(straight_course(), piecewise(0, {})), "GEO037"},
    };
    for (const auto& [item, code] : cases) {
        const function_item_evaluator evaluator(settings(), item, *given);
        ASSERT_NE(evaluator.function(), nullptr);
        EXPECT_EQ(error_text([&] { evaluator.evaluate(0.5); }), not_initialized);
        EXPECT_GE(logger::root().count(code), 1u);
        const function_item_evaluator copy(evaluator);
        EXPECT_EQ(error_text([&] { copy.evaluate(); }), not_initialized);
        // Two cases expect GEO037, so a message left over from one would satisfy the count of the
        // next.
        logger::root().clear();
    }
    // An empty basis is found before the offset is evaluated or its breakpoints are read.
    const function_item_evaluator broken(settings(), cases[0].first, *given);
    EXPECT_EQ(error_text([&] { broken.boundaries(); }), not_initialized);
    EXPECT_EQ(given->count("GEO038") + given->count("GEO037"), 0u);
    // Root outlives this test, so its in-memory format and its messages must not leak into the
    // tests that follow.
    logger::root().output_format(logger::plain);
    logger::root().clear();
}

TEST(composed_evaluators, merge_boundaries_keeps_what_lies_apart_inside) {
    struct merge_case {
        std::vector<double> first;
        std::vector<double> second;
        double lo;
        double hi;
        std::vector<double> expected;
    };
    // With the tolerance 1e-5, 10.000001 falls together with 10, and 29.999995 gives way to the
    // end 30. The value 31 lies outside and is dropped, and unsorted input comes out sorted. Both
    // ends stay even when they are closer than the tolerance, as 0 and 5e-6 are.
    const std::vector<merge_case> cases = {
        {{0, 10, 20}, {5, 10.000001, 30}, 0, 30, {0, 5, 10, 20, 30}},
        {{0, 3e-6}, {}, 0, 5e-6, {0, 5e-6}},
        {{3, 1}, {2, 29.999995, 31}, 0, 30, {0, 1, 2, 3, 30}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(impl::merge_boundaries(c.first, c.second, c.lo, c.hi, 1e-5), c.expected);
    }
}

TEST(composed_evaluators, helmert_curve_points) {
    struct helmert_case {
        double a, b, c, d;
        std::vector<double> expected;
    };
    // With only the first value set the curve is a circle and the angle is the last value over the
    // first, 50 / 100 = 0.5. With only the second it is 100^2 / (2 * 100^2) = 0.5, taking the sign
    // of that value, and with only the third 10^3 / (3 * 20^3) = 1000 / 24000. With none set the
    // curve runs straight. An expected NaN marks a coordinate that is not compared.
    const std::vector<helmert_case> cases = {
        {100, 0, 0, 50, {47.942553860420, 12.241743810963, 0.5}},
        {0, 100, 0, 100, {97.528768820035, 16.371404737570, 0.5}},
        {0, -100, 0, 100, {97.528768820035, -16.371404737570, -0.5}},
        {0, 0, 0, 7, {7, 0, 0}},
        {10, 0, 0, 5, {10 * std::sin(0.5), 10 * (1 - std::cos(0.5)), 0.5}},
        {0, 0, 20, 10, {std::nan(""), std::nan(""), 1000.0 / 24000}},
    };
    for (const auto& c : cases) {
        const auto p = helmert_curve_point(c.a, c.b, c.c, c.d);
        ASSERT_EQ(p.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            if (!std::isnan(c.expected[i])) {
                EXPECT_NEAR(p[i], c.expected[i], 1e-9) << c.a << " " << c.b << " " << c.c << " " << c.d << " [" << i << "]";
            }
        }
    }
    const auto broken = helmert_curve_point(std::nan(""), 0, 0, 1);
    EXPECT_FALSE(std::isfinite(broken[0]));
}
