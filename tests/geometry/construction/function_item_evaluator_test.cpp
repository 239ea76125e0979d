/*
 * Checks how an evaluator built from settings, a function item and a logger samples that item: at
 * chosen distances, over a range cut into n steps, or at points it picks itself. The items are
 * spans or piecewise chains of them, made from simple functions whose results are easy to predict.
 * An item that cannot be evaluated is logged when the evaluator is built, or on the root logger
 * when the fault lies inside a piecewise function, and later use throws. The chosen points are
 * found once and reused, which the tests show by counting calls to the span.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "geometry/construction/curve_items.h"
#include "geometry/construction/span_functions.h"
#include "kestrum/fn_evaluators.h"
#include "kestrum/function_item_evaluator.h"
#include "kestrum/logger.h"

using namespace kestrum::geom;
using namespace kestrum::geom::test;
using namespace kestrum::geom::curve_test;
using kestrum::logger;

namespace {

const std::string not_initialized = "Function item not initialized";

// Collects the root logger's messages for the guard's lifetime: as records, or as plain text in
// the logger's own buffer when the order and the texts matter.
class function_item_evaluator_root_log_capture {
public:
    // Clears first so that messages left by earlier tests do not count. The root logger is shared,
    // so two of these guards must not live at the same time.
    explicit function_item_evaluator_root_log_capture(logger::format f = logger::in_memory) {
        logger::root().clear();
        logger::root().output_format(f);
        if (f == logger::plain) {
            logger::root().set_output(static_cast<std::ostream*>(nullptr), nullptr);
        }
    }
    ~function_item_evaluator_root_log_capture() {
        logger::root().output_format(logger::plain);
        logger::root().clear();
    }
};

std::unique_ptr<logger> memory_logger() {
    auto log = std::make_unique<logger>();
    log->output_format(logger::in_memory);
    return log;
}

// Spans of lengths 10 and 20 from 100, running along x from 0.
std::shared_ptr<piecewise_function> two_straight_spans() {
    return piecewise(100, {span_of(10, std::make_shared<straight_span>()),
                           span_of(20, std::make_shared<straight_span>())});
}

} // namespace

// Neither a null item nor a functor without a function gives the evaluator anything to call. The
// constructor does not throw; it logs GEO038 once on the logger it was given and leaves function()
// null, and the error comes with the first use.
TEST(function_item_evaluator, items_that_cannot_be_evaluated_are_reported_where_they_are_built) {
    const function_item_evaluator_root_log_capture capture;
    const std::vector<std::shared_ptr<const function_item>> items = {
        nullptr, make<functor_item>(1.0, nullptr, 0, 0)};
    for (const auto& item : items) {
        const auto given = memory_logger();
        const function_item_evaluator evaluator(settings(), item, *given);
        EXPECT_EQ(given->count("GEO038"), 1u);
        EXPECT_EQ(logger::root().count("GEO038"), 0u);
        EXPECT_EQ(evaluator.function(), nullptr);

        // The copy takes over the null function without reporting it again, so the count at the
        // end of the loop is still 1.
        const function_item_evaluator copy(evaluator);
        EXPECT_EQ(copy.function(), nullptr);
        const std::vector<std::function<void()>> uses = {
            [&] { copy.evaluation_points(); },
            [&] { evaluator.evaluation_points(); },
            [&] { evaluator.evaluation_points(0, 1, 1); },
            [&] { evaluator.boundaries(); },
            [&] { evaluator.evaluate(); },
            [&] { evaluator.evaluate(0, 1, 1); },
            [&] { evaluator.evaluate(0.5); },
            [&] { evaluator.evaluate(std::vector<double>{0.5}); },
        };
        for (const auto& use : uses) {
            EXPECT_EQ(error_text(use), not_initialized);
        }
        // An empty list of distances needs no function, so this returns a childless item where the
        // list with 0.5 throws.
        EXPECT_TRUE(evaluator.evaluate(std::vector<double>{})->children.empty());
        EXPECT_EQ(given->count("GEO038"), 1u);
    }
}

// The outer piecewise function can be built here, so function() is not null and the fault shows
// when a span is needed. Without spans the lookup logs GEO037 and then GEO038; with a span whose
// functor is empty the span is found and GEO038 is expected.
TEST(function_item_evaluator, a_missing_span_is_reported_on_the_root_logger) {
    const auto spanless = make<functor_item>(5.0, nullptr, 0, 0);
    const std::vector<std::pair<std::shared_ptr<const function_item>, std::vector<std::string>>> cases = {
        {piecewise(0, {}), {"[GEO037]", "piecewise span not found.\n", "[GEO038]", "Unexpected function type\n"}},
        {piecewise(0, {spanless}), {"[GEO038]", "Unexpected function type\n"}},
    };
    for (const auto& [item, expected] : cases) {
        const function_item_evaluator_root_log_capture capture(logger::plain);
        const auto given = memory_logger();
        const function_item_evaluator evaluator(settings(), item, *given);
        ASSERT_NE(evaluator.function(), nullptr);
        EXPECT_EQ(error_text([&] { evaluator.evaluate(1.0); }), not_initialized);
        EXPECT_EQ(error_text([&] { evaluator.evaluate(); }), not_initialized);
        const std::string log = logger::root().get_log();
        // Each search starts where the last piece was found, so the pieces must appear in this
        // order. Other text in between is allowed.
        std::size_t at = 0;
        for (const auto& piece : expected) {
            at = log.find(piece, at);
            ASSERT_NE(at, std::string::npos) << piece << " in " << log;
        }
        EXPECT_EQ(given->count("GEO037") + given->count("GEO038"), 0u);
    }
}

TEST(function_item_evaluator, edge_cases_of_distances_and_spans) {
    const auto ten = span_of(10, std::make_shared<straight_span>());
    const function_item_evaluator functor(settings(), ten, logger::root());
    // Kept in a variable because its span pointers are compared with those of the evaluator
    // further down.
    const auto course_item = two_straight_spans();
    const function_item_evaluator course(settings(), course_item, logger::root());
    const auto* pieces = dynamic_cast<const piecewise_fn_evaluator*>(course.function());
    ASSERT_NE(pieces, nullptr);
    const auto span_at = [&](double u) {
        const auto range = pieces->get_span(u);
        return std::vector<double>{range.start, range.end};
    };
    // Element (0, 3) is the x of the position. A span counts from its own start, so x at 131 is
    // 131 - 110 = 21 and not 31, and x at 90 is 90 - 100 = -10.
    const auto x_at = [&](double u) { return std::vector<double>{course.evaluate(u)(0, 3)}; };

    struct distance_case {
        const char* name;
        std::function<std::vector<double>()> actual;
        std::vector<double> expected;
    };
    // A range is limited to the domain before it is divided: 2 to 100 in 4 steps becomes 2 to 10
    // with a step of 2, and -5 to 5 in 2 steps becomes 0 to 5 with a step of 2.5. Single distances
    // are not limited and run on along the nearest span.
    const std::vector<distance_case> cases = {
        {"n = 0 counts as 1", [&] { return functor.evaluation_points(0, 10, 0); }, {0, 10}},
        {"b beyond the end", [&] { return functor.evaluation_points(2, 100, 4); }, {2, 4, 6, 8, 10}},
        {"a before the start", [&] { return functor.evaluation_points(-5, 5, 2); }, {0, 2.5, 5}},
        {"piecewise boundaries", [&] { return course.boundaries(); }, {100, 110, 130}},
        {"inside the first span", [&] { return span_at(105); }, {100, 110}},
        {"the end of the first span", [&] { return span_at(110); }, {100, 110}},
        {"inside the second span", [&] { return span_at(110.5); }, {110, 130}},
        {"before the start, on the first span", [&] { return x_at(90); }, {-10}},
        {"past the end, on the last span", [&] { return x_at(131); }, {21}},
        {"within precision past the end", [&] { return x_at(130 + 2e-5); }, {20 + 2e-5}},
    };
    for (const auto& c : cases) {
        expect_values_near(c.actual(), c.expected, c.name);
    }
    // A distance on a joint belongs to the span that ends there, not to the one that starts.
    EXPECT_EQ(pieces->get_span(110).span, course_item->spans()[0]);
    EXPECT_EQ(pieces->get_span(110.5).span, course_item->spans()[1]);
    EXPECT_EQ(functor.evaluate(0, 10, 0)->children.size(), 1u);
    // The count fits an unsigned 32-bit integer, so it arrives unchanged and is refused before a
    // list of that size is built.
    EXPECT_EQ(error_text([&] { functor.evaluation_points(0, 10, 4000000000u); }),
              "Too many curve segments requested");
}

TEST(function_item_evaluator, only_the_bottom_row_depends_on_compute_curvature) {
    // The second argument is the curvature, which comes back as the first element of the bottom
    // row.
    const auto bent = span_of(10, std::make_shared<straight_span>(0.0, 0.25));
    const std::vector<std::shared_ptr<const function_item>> items = {bent, piecewise(0, {bent})};
    for (const auto& item : items) {
        settings on;
        on.get<sd::ComputeCurvature>().value = true;
        settings off;
        off.get<sd::ComputeCurvature>().value = false;
        const Eigen::Matrix4d unset = function_item_evaluator(settings(), item, logger::root()).evaluate(3.0);
        const Eigen::Matrix4d with_false = function_item_evaluator(off, item, logger::root()).evaluate(3.0);
        const Eigen::Matrix4d with_true = function_item_evaluator(on, item, logger::root()).evaluate(3.0);
        EXPECT_EQ(unset, with_false);
        // Compared without a tolerance: the setting must not change the axes or the position at
        // all.
        EXPECT_EQ(unset.topRows<3>(), with_true.topRows<3>());
        EXPECT_EQ(unset.row(3), Eigen::RowVector4d(0, 0, 0, 1));
        EXPECT_EQ(with_true.row(3), Eigen::RowVector4d(0.25, 0, 0, 1));
    }
}

TEST(function_item_evaluator, a_quarter_arc_is_sampled_once) {
    const auto arc = std::make_shared<arc_span>(1.0);
    const function_item_evaluator evaluator(settings(), span_of(pi / 2, arc), logger::root());
    const auto first = evaluator.evaluate();
    // Finding the points takes 191 calls and evaluating the 33 points another 33, together 224.
    EXPECT_EQ(arc->calls, 224);
    EXPECT_EQ(evaluator.evaluation_points().size(), 33u);
    ASSERT_EQ(first->children.size(), 32u);
    EXPECT_EQ(first->exterior, true);
    EXPECT_FALSE(first->closed.has_value());

    arc->calls = 0;
    const auto second = evaluator.evaluate();
    // The points are known by now, so one call per point remains.
    EXPECT_EQ(arc->calls, 33);
    ASSERT_EQ(second->children.size(), 32u);
    // The distances are cached but the items are not. Edges and points are new objects with their
    // own identity, so a caller that changes one result leaves the other alone.
    EXPECT_NE(first, second);
    for (std::size_t i = 0; i < first->children.size(); ++i) {
        const auto& a = std::get<std::shared_ptr<point3>>(first->children[i]->start);
        const auto& b = std::get<std::shared_ptr<point3>>(second->children[i]->start);
        EXPECT_NE(a, b);
        EXPECT_NE(a->identity, b->identity);
        EXPECT_EQ(a->ccomponents(), b->ccomponents());
    }
    // With radius 1 and length pi / 2 the arc turns by 90 degrees from the origin and ends at (1,
    // 1).
    expect_near(std::get<std::shared_ptr<point3>>(first->children.back()->end)->ccomponents(), {1, 1, 0});

    // A copy carries the samples.
    arc->calls = 0;
    const function_item_evaluator copy(evaluator);
    EXPECT_EQ(copy.evaluation_points(), evaluator.evaluation_points());
    EXPECT_EQ(arc->calls, 0);
}

TEST(function_item_evaluator, a_failed_sampling_leaves_nothing_cached) {
    const auto arc = std::make_shared<arc_span>(1.0);
    const function_item_evaluator evaluator(settings(), span_of(pi / 2, arc), logger::root());
    arc->fail = true;
    EXPECT_EQ(error_text([&] { evaluator.evaluate(); }), "span failed");
    arc->fail = false;
    arc->calls = 0;
    // Sampling starts over after the exception and needs the full 191 calls, the same as 224 - 33
    // in the test above. A smaller number would mean that part of the failed run was kept.
    EXPECT_EQ(evaluator.evaluation_points().size(), 33u);
    EXPECT_EQ(arc->calls, 191);
}

TEST(function_item_evaluator, nested_spans_are_evaluated_from_their_own_start) {
    // A nested piecewise function over [50, 60] as the second span of a course starting at 0.
    const auto inner = piecewise(50, {span_of(4, std::make_shared<straight_span>(100)),
                                      span_of(6, std::make_shared<straight_span>(200))});
    // The nested function starts at 10, where the first span ends. Its own start of 50 does not
    // show in the boundaries, which go on with 10 + 4 = 14 and 14 + 6 = 20.
    const auto outer = piecewise(0, {span_of(10, std::make_shared<straight_span>()), inner});
    const function_item_evaluator evaluator(settings(), outer, logger::root());
    EXPECT_EQ(evaluator.boundaries(), (std::vector<double>{0, 10, 14, 20}));
    // 12 lies 2 into the nested function, in its first span; 17 lies 3 into its second span.
    EXPECT_DOUBLE_EQ(evaluator.evaluate(12)(0, 3), 102);
    // 17 - 10 = 7 lies 3 beyond the nested first span of length 4, and the second span starts at x
    // = 200.
    EXPECT_DOUBLE_EQ(evaluator.evaluate(17)(0, 3), 203);
}
