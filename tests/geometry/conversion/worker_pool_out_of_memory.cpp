// Memory that runs out on a conversion thread between conversions: what the worker does there
// besides converting allocates nothing, so the records are all handed over, and a failure of the
// iterator's own work after a kernel's conversion reaches the host as std::bad_alloc, logged or
// thrown, never as the end of the process. Part of the failing-allocation program.

#include "geometry/conversion/element_values.h"
#include "geometry/conversion/pool_bench.h"
#include "geometry/conversion/scene.h"
#include "kestrum/iterator.h"
#include "support/failing_allocations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::geom::test {
namespace {

TEST(worker_pool_out_of_memory_concurrency, a_worker_hands_over_its_records_when_every_allocation_after_a_conversion_fails) {
    pool_bench b(8);
    std::atomic<std::size_t> converted{0};
    const auto pool = b.pool(1, [&](converter&, geometry_conversion_result&) {
        kestrum::test::fail_allocation_on_this_thread(-1);
        ++converted;
        kestrum::test::fail_allocation_on_this_thread(0);
    });
    // Harvested only once every record is converted, so that the worker hands over all of them
    // without the harvest taking any in between.
    while (converted.load() < b.records.size()) {
        std::this_thread::yield();
    }
    std::size_t batches = 0;
    const auto all = harvest_all(*pool, batches);
    pool->stop();
    EXPECT_EQ(all.size(), b.records.size());
    for (const auto& done : all) {
        EXPECT_FALSE(done.failure) << "record " << b.position(done.record);
    }
}

// The scene's kernel: after each conversion of a shell, the allocation `failing` after the next
// ones on that thread fails.
std::atomic<long> failing{-1};

class failing_afterwards_kernel : public scene_kernel {
public:
    using scene_kernel::convert_impl;
    using scene_kernel::scene_kernel;

    bool convert_impl(std::shared_ptr<taxonomy::shell> item, results& out) override {
        const bool made = scene_kernel::convert_impl(item, out);
        kestrum::test::fail_allocation_on_this_thread(failing.load());
        return made;
    }

    abstract_kernel* clone(kestrum::logger& log) const override {
        return new failing_afterwards_kernel(settings(), log, scene_kernel_options());
    }
};

// What the host sees of converting two walls on two threads while the allocation `k` after each
// conversion on a worker fails: every Error line, and what the iterator threw, if anything.
struct host_view {
    std::vector<std::string> errors;
    std::string thrown;
};

host_view converting_with_allocation_failing_after(long k) {
    scene sc;
    walls(sc, 2);
    sc.log.verbosity(kestrum::logger::error);
    failing = k;
    host_view seen;
    try {
        iterator it(&sc.file, sc.settings, "failing-afterwards-test", 2, sc.log);
        drain(it);
    } catch (const std::exception& e) {
        seen.thrown = e.what();
    }
    failing = -1;
    kestrum::test::fail_allocation_on_this_thread(-1);
    for (const auto& m : messages(sc.log)) {
        seen.errors.push_back(m.code + " " + m.text);
    }
    return seen;
}

TEST(worker_pool_out_of_memory_concurrency, memory_running_out_after_a_conversion_on_a_worker_reaches_the_host) {
    kernels::kernel_registry_instance().bind({"failing-afterwards-test", false},
                                             [](kestrum::file*, geom::settings& s, kestrum::logger& l) {
                                                 return new failing_afterwards_kernel(s, l, scene_kernel_options());
                                             },
                                             plugin::module());
    int reported = 0;
    for (long k = 0;; ++k) {
        ASSERT_LT(k, 100000) << "the allocations after a conversion never end";
        const host_view seen = converting_with_allocation_failing_after(k);
        if (seen.errors.empty() && seen.thrown.empty()) {
            break;
        }
        ++reported;
        if (!seen.thrown.empty()) {
            EXPECT_EQ(seen.thrown, "std::bad_alloc") << "allocation " << k;
        }
        for (const auto& error : seen.errors) {
            EXPECT_NE(error.find("std::bad_alloc"), std::string::npos) << "allocation " << k << ": " << error;
        }
    }
    EXPECT_GT(reported, 0);
}

} // namespace
} // namespace kestrum::geom::test
