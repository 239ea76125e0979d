/*
 * Checks the adaptive sampling of a family of sections along a parameter: breakpoints are sorted
 * and merged, then intervals are halved until the section changes little enough or the interval is
 * no longer than the stop length. Besides the samples, the tests count calls of the section
 * function, which shows which intervals were examined. The counts fit one call per kept breakpoint
 * and three more for each interval tested. Refusals of bad input must come before the first call.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "geometry/construction/curve_items.h"
#include "kestrum/deflection_samples.h"

using namespace kestrum::geom;
using namespace kestrum::geom::curve_test;

namespace {

// A sampling function that counts its calls.
struct counted {
    std::function<sampled_section(double)> inner;
    int calls = 0;

    // The returned function holds a pointer to this object, so the object must stay alive and in
    // place while sampling runs. In return the count can be read here even though the function is
    // passed on by value or wrapped.
    std::function<sampled_section(double)> fn() {
        return [this](double u) {
            ++calls;
            return inner(u);
        };
    }
};

// The family's point with a one-point polyline holding the same point.
sampled_section at(const Eigen::Vector3d& p) { return {p, {{p}}}; }

sampled_section quarter_circle(double u) { return at({std::cos(u), std::sin(u), 0.0}); }

sampled_section straight(double u) { return at({u, 2 * u, 0.0}); }

} // namespace

// A lone breakpoint needs no evaluation, so it comes back with no calls. For 10, 0, 5 the nine
// calls are three breakpoints plus three for each of two intervals. Gaps of 0.0005 are under the
// linear deflection of 0.001 and are not tested, leaving one call per breakpoint. The NaN is
// dropped and exact duplicates are merged even when min_step is zero.
TEST(deflection_samples, breakpoints_alone) {
    struct breakpoint_case {
        std::vector<double> breakpoints;
        double min_step;
        std::vector<double> expected;
        int calls;
    };
    const std::vector<breakpoint_case> cases{
        {{}, 1e-5, {}, 0},
        {{3.0}, 1e-5, {3.0}, 0},
        {{1.0, 1.0 + 0.5e-5, 1.0 + 0.9e-5}, 1e-5, {1.0}, 0},
        // Both later values are compared with 0; what is left is shorter than the stop length.
        {{0.0, 0.6e-5, 1.2e-5}, 1e-5, {0.0, 1.2e-5}, 2},
        {{10.0, 0.0, 5.0}, 1e-5, {0.0, 5.0, 10.0}, 9},
        {{0.001, 0.0, 0.0005, 0.0005}, 0.0, {0.0, 0.0005, 0.001}, 3},
        {{std::nan(""), 0.0005, 0.0}, 0.0, {0.0, 0.0005}, 2},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        counted f{straight};
        EXPECT_EQ(deflection_samples(cases[i].breakpoints, f.fn(), 0.001, 0.5, cases[i].min_step), cases[i].expected);
        EXPECT_EQ(f.calls, cases[i].calls);
    }
}

TEST(deflection_samples, straight_family_needs_no_split) {
    counted f{straight};
    EXPECT_EQ(deflection_samples({10.0, 0.0}, f.fn(), 0.001, 0.5, 1e-5), (std::vector<double>{0.0, 10.0}));
    // Two calls for the ends and three inside the single interval, which passes at once.
    EXPECT_EQ(f.calls, 5);

    // An interval exactly as long as the stop length is never split, however curved.
    counted g{quarter_circle};
    EXPECT_EQ(deflection_samples({0.0, 0.5}, g.fn(), 0.5, 0.001, 1e-5), (std::vector<double>{0.0, 0.5}));
    EXPECT_EQ(g.calls, 2);
}

TEST(deflection_samples, quarter_circle) {
    counted f{quarter_circle};
    const std::vector<double> samples = deflection_samples({0.0, pi / 2}, f.fn(), 0.001, 0.5, 1e-5);
    // Five rounds of halving give 32 equal intervals of pi / 64. At pi / 32 the arc still rises 1
    // - cos(pi / 64), about 0.0012, above its chord, over the 0.001 allowed; at pi / 64 it is
    // about 0.0003.
    ASSERT_EQ(samples.size(), 33u);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        EXPECT_NEAR(samples[k], k * pi / 64, 1e-15) << k;
    }
    // 32 final intervals come from 31 splits, so 63 intervals are tested with three calls each.
    // With the two ends that makes 191.
    EXPECT_EQ(f.calls, 191);
}

TEST(deflection_samples, each_test_splits_on_its_own) {
    // Positions on a straight line; whatever splits comes from the polylines.
    const auto bulging_point = [](double u) { return Eigen::Vector3d(u, u * (10 - u), 0.0); };
    // Both points move in straight lines, yet the pair points along x at u = 0 and along y at u =
    // 10. The surface between them twists, which neither point shows alone.
    const auto twisted_pair = [](double u) {
        const double a = u / 10;
        return std::vector<Eigen::Vector3d>{{0.0, 0.0, u}, {1 - a, a, u}};
    };
    struct split_case {
        std::string name;
        std::function<sampled_section(double)> fn;
        bool splits;
    };
    const std::vector<split_case> cases{
        {"no polylines: the turn test alone", [](double u) { return sampled_section{{u, 0, 0}, {}}; }, false},
        {"a bulging polyline point", [=](double u) { return sampled_section{{u, 0, 0}, {{bulging_point(u)}}}; }, true},
        {"points moving straight, quad twisting",
         [=](double u) { return sampled_section{{u, 0, 0}, {twisted_pair(u)}}; }, true},
        {"one point each: no twist test",
         [=](double u) { return sampled_section{{u, 0, 0}, {{twisted_pair(u)[1]}}}; }, false},
        {"the ends lack the bulging polyline",
         [=](double u) {
             sampled_section s{{u, 0, 0}, {{Eigen::Vector3d(u, 0, 0)}}};
             // Exact comparison works because the breakpoints 0 and 10 reach the function
             // unchanged. A polyline missing at the ends has nothing to be measured against, so it
             // causes no split.
             if (u != 0.0 && u != 10.0) {
                 s.polylines.push_back({bulging_point(u)});
             }
             return s;
         },
         false},
        {"the quarter samples lack the bulging polyline",
         [=](double u) {
             sampled_section s{{u, 0, 0}, {{Eigen::Vector3d(u, 0, 0)}}};
             if (u == 0.0 || u == 10.0) {
                 s.polylines.push_back({bulging_point(u)});
             }
             return s;
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> samples = deflection_samples({0.0, 10.0}, c.fn, 0.001, 0.5, 1e-5);
        EXPECT_EQ(samples.size() > 2, c.splits);
        EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
        EXPECT_EQ(samples.front(), 0.0);
        EXPECT_EQ(samples.back(), 10.0);
    }
}

TEST(deflection_samples, refusals) {
    const std::string no_stop = "Deflection sampling requires a positive stop length";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct refusal_case {
        std::vector<double> breakpoints;
        double linear;
        double min_step;
        std::string message;
        int calls;
    };
    // 1000002 breakpoints spaced by 1 make 1000001 intervals, one over the ceiling, and none are
    // close enough to merge.
    std::vector<double> too_many(1000002);
    for (std::size_t i = 0; i < too_many.size(); ++i) {
        too_many[i] = static_cast<double>(i);
    }
    // The empty list with no stop length is refused too, so that check precedes the early return
    // for empty input. NaN does not count as positive.
    const std::vector<refusal_case> cases{
        {{0.0, 1.0}, 0.0, 0.0, no_stop, 0},
        {{0.0, 1.0}, -1.0, -2.0, no_stop, 0},
        {{}, 0.0, 0.0, no_stop, 0},
        {{0.0, 1.0}, nan, nan, no_stop, 0},
        {too_many, 0.001, 1e-5, "Too many curve segments requested", 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        counted f{quarter_circle};
        const auto& c = cases[i];
        EXPECT_EQ(error_text([&] { deflection_samples(c.breakpoints, f.fn(), c.linear, 0.5, c.min_step); }),
                  c.message);
        EXPECT_EQ(f.calls, c.calls);
    }
}

TEST(deflection_samples, a_vanishing_stop_length_hits_the_segment_ceiling) {
    // Without a positive floor the quarter circle would be bisected until rounding stops it, far
    // beyond a million intervals.
    counted f{[](double u) { return sampled_section{{std::cos(u), std::sin(u), 0.0}, {}}; }};
    EXPECT_EQ(error_text([&] { deflection_samples({0.0, pi / 2}, f.fn(), 1e-300, 1e-300, 1e-300); }),
              "Too many curve segments requested");
    // Passing a million intervals takes a million splits, each after a test of three calls, so at
    // least 3000002 calls with the two ends. At most 2000001 intervals can have been tested by
    // then, which gives 6000005.
    EXPECT_GT(f.calls, 3000000);
    EXPECT_LE(f.calls, 6000005);
}

TEST(deflection_samples, failures_of_the_function_pass_through) {
    int calls = 0;
    const std::function<sampled_section(double)> fails_second = [&](double u) {
        if (++calls == 2) {
            throw std::runtime_error("Function item not initialized");
        }
        return quarter_circle(u);
    };
    EXPECT_EQ(error_text([&] { deflection_samples({0.0, 1.0}, fails_second, 0.001, 0.5, 1e-5); }),
              "Function item not initialized");
    EXPECT_THROW(deflection_samples({0.0, 1.0}, {}, 0.001, 0.5, 1e-5), std::bad_function_call);
    // A single breakpoint leaves the empty function uncalled, so it does no harm here, unlike the
    // two breakpoints above.
    EXPECT_EQ(deflection_samples({1.0}, {}, 0.001, 0.5, 1e-5), std::vector<double>{1.0});
}
