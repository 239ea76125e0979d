#include "kestrum/abstract_kernel.h"

#include "geometry/construction/loft_items.h"
#include "geometry/kernel/kernel_fixture.h"
#include "plugins/kernels/test_kernel.h"

#include <gtest/gtest.h>

#include <thread>

namespace kestrum::geom::test {
namespace {

using namespace taxonomy;

// The shell a kernel lowered the item to, found in its cache.
std::shared_ptr<item> lowered_shell(const kernels::abstract_kernel& k) {
    for (const auto& [key, results] : k.cache) {
        if (key->kind() == kinds::shell) {
            return key;
        }
    }
    return nullptr;
}

TEST(kernel_lowering_concurrency, clones_lower_shared_items_alike) {
    using namespace curve_test;
    const auto arc_loft = loft_of({face_of({loop_of({an_edge(a_circle(1), 0.0, 2 * pi)})}),
                                   face_of({loop_of({an_edge(a_circle(2, translated(0, 0, 3)), 0.0, 2 * pi)})})});
    auto sweep = make<sweep_along_curve>();
    sweep->basis = face_of({loop_of({an_edge(a_circle(0.5), 0.0, 2 * pi)})});
    sweep->curve = polyline({{0, 0, 0}, {10, 0, 0}, {10, 10, 3}}, false);
    const std::vector<std::shared_ptr<item>> shared_items{arc_loft, sweep};

    settings s;
    s.get<settings_detail::CacheShapes>().value = true;
    buffered_logger main_log;
    kernel_options shells;
    shells.shells = true;
    const test_kernel main("k", s, main_log, shells);
    constexpr int threads = 8;
    std::vector<std::unique_ptr<buffered_logger>> logs;
    std::vector<std::unique_ptr<kernels::abstract_kernel>> clones;
    for (int i = 0; i < threads; ++i) {
        logs.push_back(std::make_unique<buffered_logger>());
        clones.emplace_back(main.clone(*logs.back()));
    }
    std::vector<std::vector<std::shared_ptr<item>>> lowered(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            for (const auto& shared : shared_items) {
                kernels::abstract_kernel::results r;
                if (clones[i]->convert(shared, r)) {
                    lowered[i].push_back(lowered_shell(*clones[i]));
                }
                clones[i]->cache.clear();
            }
        });
    }
    for (auto& t : pool) {
        t.join();
    }
    for (int i = 0; i < threads; ++i) {
        ASSERT_EQ(lowered[i].size(), shared_items.size()) << logs[i]->get_log();
        for (std::size_t j = 0; j < shared_items.size(); ++j) {
            ASSERT_NE(lowered[i][j], nullptr);
            EXPECT_TRUE(equal_functor()(lowered[i][j], lowered[0][j]));
        }
    }
}

} // namespace
} // namespace kestrum::geom::test
