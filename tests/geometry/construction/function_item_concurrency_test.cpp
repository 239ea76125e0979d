/*
 * Runs copies of one evaluator in eight threads and compares their points with a reference
 * computed beforehand, while the same threads write failures to the shared root logger. Afterwards
 * the logger must hold every entry. Setup, the reference and all checks stay on the main thread.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "geometry/construction/span_functions.h"
#include "kestrum/function_item_evaluator.h"
#include "kestrum/logger.h"

using namespace kestrum::geom;
using namespace kestrum::geom::test;
using namespace kestrum::geom::taxonomy;
using kestrum::logger;

namespace {

// A superelevated course of alternating straight and curved spans on a rising profile.
std::shared_ptr<const function_item> alignment() {
    std::vector<std::shared_ptr<const function_item>> spans;
    for (int i = 0; i < 6; ++i) {
        spans.push_back(i % 2 == 0 ? span_of(20, std::make_shared<straight_span>())
                                   : span_of(15, std::make_shared<arc_span>(10 + i)));
    }
    const auto gradient = make<gradient_function>(piecewise(0, spans), piecewise(0, {span_of(200, std::make_shared<sloped_span>(3, 0.01))}));
    return make<cant_function>(gradient, piecewise(0, {span_of(200, std::make_shared<sloped_span>(0, 0.02, true, 0.05))}));
}

// Takes the start of each edge, so the end of the last one is left out.
std::vector<Eigen::Vector3d> coordinates(const loop& l) {
    std::vector<Eigen::Vector3d> out;
    for (const auto& e : l.children) {
        out.push_back(std::get<std::shared_ptr<point3>>(e->start)->ccomponents());
    }
    return out;
}

} // namespace

TEST(function_items_concurrency, copies_of_one_evaluator_agree_and_the_root_logger_stays_whole) {
    logger::root().clear();
    logger::root().output_format(logger::in_memory);
    const function_item_evaluator fresh(settings(), alignment(), logger::root());
    // The reference is a copy, so fresh itself is never evaluated and the threads copy an
    // untouched object.
    const function_item_evaluator reference(fresh);
    const auto expected = coordinates(*reference.evaluate());
    ASSERT_GT(expected.size(), 100u);

    constexpr int thread_count = 8;
    constexpr int failures_per_thread = 50;
    // Sized before any thread starts; each thread then writes only its own element, so no lock is
    // needed.
    std::vector<std::vector<Eigen::Vector3d>> results(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
            const function_item_evaluator own(fresh);
            results[t] = coordinates(*own.evaluate());
            // Each failure logs twice on the root logger.
            const function_item_evaluator spanless(settings(), piecewise(0, {}), logger::root());
            for (int i = 0; i < failures_per_thread; ++i) {
                try {
                    // An exception leaving the thread function would end the process, so it is
                    // caught here.
                    spanless.evaluate(1.0);
                } catch (const std::runtime_error&) {
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& r : results) {
        // Exact equality, with no tolerance.
        EXPECT_EQ(r, expected);
    }
    // 8 threads times 50 failures make 400 entries for each code.
    EXPECT_EQ(logger::root().count("GEO037"), std::size_t{thread_count * failures_per_thread});
    EXPECT_EQ(logger::root().count("GEO038"), std::size_t{thread_count * failures_per_thread});
    logger::root().output_format(logger::plain);
    logger::root().clear();
}
