/*
 * Shows that clones of one kernel can lower the same loft and sweep objects on several threads and
 * arrive at equal shells. The kernel accepts shells only, so each item has to be lowered first,
 * and the overriding conversion records the shell that comes out. Each thread has its own clone
 * and logger and shares just the input items; the comparison starts after the threads are joined.
 */
#include "kestrum/abstract_kernel.h"

#include "geometry/construction/loft_items.h"
#include "geometry/kernel/kernel_fixture.h"
#include "plugins/kernels/test_kernel.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrum::geom::test {
namespace {

using namespace taxonomy;

// Keeps every shell it converts; its clones do the same.
class capturing_kernel : public test_kernel {
public:
    using test_kernel::convert_impl;

    capturing_kernel(const geom::settings& s, kestrum::logger& log) : test_kernel("k", s, log, shells_only()) {}

    bool convert_impl(std::shared_ptr<shell> item, results& out) override {
        // Recorded before the base class converts, so a shell is kept even if that conversion
        // fails.
        shells.push_back(item);
        return test_kernel::convert_impl(item, out);
    }
    kernels::abstract_kernel* clone(kestrum::logger& log) const override {
        // The clone takes over the settings but starts with an empty list, so it holds its own
        // shells alone.
        return new capturing_kernel(settings(), log);
    }

    std::vector<std::shared_ptr<item>> shells;
};

TEST(kernel_lowering_concurrency, clones_lower_shared_items_alike) {
    using namespace curve_test;
    const auto arc_loft = loft_of({face_of({loop_of({an_edge(a_circle(1), 0.0, 2 * pi)})}),
                                   face_of({loop_of({an_edge(a_circle(2, translated(0, 0, 3)), 0.0, 2 * pi)})})});
    auto sweep = make<sweep_along_curve>();
    sweep->basis = face_of({loop_of({an_edge(a_circle(0.5), 0.0, 2 * pi)})});
    sweep->curve = polyline({{0, 0, 0}, {10, 0, 0}, {10, 10, 3}}, false);
    const std::vector<std::shared_ptr<item>> shared_items{arc_loft, sweep};

    buffered_logger main_log;
    const capturing_kernel main(settings(), main_log);
    constexpr int threads = 8;
    // Held by pointer, so growing the vector does not move a logger already handed to a clone.
    std::vector<std::unique_ptr<buffered_logger>> logs;
    std::vector<std::unique_ptr<kernels::abstract_kernel>> clones;
    for (int i = 0; i < threads; ++i) {
        logs.push_back(std::make_unique<buffered_logger>());
        clones.emplace_back(main.clone(*logs.back()));
    }
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        // The index is captured by value, since the loop changes it while the threads run.
        pool.emplace_back([&, i] {
            for (const auto& shared : shared_items) {
                kernels::abstract_kernel::results r;
                clones[i]->convert(shared, r);
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
    const auto lowered = [&](int i) { return static_cast<const capturing_kernel&>(*clones[i]).shells; };
    for (int i = 0; i < threads; ++i) {
        // Two items must give two shells; stopping here otherwise keeps the indexing below in
        // range.
        ASSERT_EQ(lowered(i).size(), shared_items.size()) << logs[i]->get_log();
        for (std::size_t j = 0; j < shared_items.size(); ++j) {
            EXPECT_TRUE(equal_functor()(lowered(i)[j], lowered(0)[j]));
        }
    }
}

} // namespace
} // namespace kestrum::geom::test
