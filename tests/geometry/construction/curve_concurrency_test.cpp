/*
 * Evaluates one profile loop, one trimmed arc and one spline from eight threads at once and
 * compares the results with values computed beforehand on the main thread. The threads share the
 * items and the settings without any lock, so reading a curve must not change it in a way other
 * threads can notice.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "geometry/construction/curve_items.h"
#include "kestrum/profile_helpers.h"

using namespace kestrum::geom;
using namespace kestrum::geom::curve_test;

namespace {

// Everything one thread computes from the shared items, as plain coordinates.
std::vector<Eigen::Vector3d> results_of(const settings& s, const loop& profile, const edge& arc, const curve& spline) {
    std::vector<Eigen::Vector3d> out;
    for (const point3& p : profile.to_polygon(s)) {
        out.push_back(p.ccomponents());
    }
    for (const point3& p : arc.to_polygon(s)) {
        out.push_back(p.ccomponents());
    }
    for (int i = 0; i <= 64; ++i) {
        const double u = i / 64.0;
        out.push_back(arc.evaluate(1, u));
        // A loop's parameter runs over one unit per edge, so u is scaled by the number of edges to
        // reach its end.
        out.push_back(profile.evaluate(0, static_cast<double>(profile.children.size()) * u));
        out.push_back(spline.evaluate(1, u));
    }
    return out;
}

} // namespace

TEST(curves_concurrency, threads_share_items_and_agree) {
    settings s;
    const auto profile = profile_helper(translated(1, 2, 0), {{{0, 0}, 0.1}, {{2, 0}, 0.2}, {{2, 1}, {}}, {{0, 1}, 0.3}});
    const auto arc = an_edge(a_circle(2.0, translated(0, 0, 1)), point(0, 2, 1), point(2, 0, 1), false);
    auto spline = make<bspline_curve>();
    spline->degree = 2;
    spline->control_points = {point(1, 0), point(1, 1), point(0, 1)};
    spline->weights = std::vector<double>{1.0, 0.5, 1.0};
    spline->knots = {0.0, 1.0};
    spline->multiplicities = {3, 3};

    const auto expected = results_of(s, *profile, *arc, *spline);
    constexpr int thread_count = 8;
    std::vector<std::vector<Eigen::Vector3d>> results(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // t is captured by value because the loop changes it. Each thread writes only its own
        // element of a vector that is already at full size, so the writes need no lock.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                results[t] = results_of(s, *profile, *arc, *spline);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& r : results) {
        EXPECT_EQ(r, expected);
    }
}
