// The iterator's worker pool: every worker converts with a converter of its own and takes the next
// record itself, the harvest receives every converted record once, in batches, and what escapes a
// conversion reaches the harvesting thread and ends the taking of records.

#include "conversion/iterator/worker_pool.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/pool_bench.h"
#include "geometry/conversion/scene.h"
#include "kestrum/converter.h"
#include "kestrum/geometry_conversion_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kestrum::geom::test {
namespace {

TEST(worker_pool_concurrency, each_worker_keeps_its_converter_and_every_record_is_harvested_once) {
    pool_bench b(20);
    // Written by the worker that converts the record; read after its harvest.
    std::vector<converter*> converted_by(b.records.size());
    const auto pool = b.pool(3, [&](converter& c, geometry_conversion_result& r) { converted_by[b.position(&r)] = &c; });
    ASSERT_EQ(pool->size(), 3u);
    std::set<converter*> workers;
    for (std::size_t w = 0; w < pool->size(); ++w) {
        workers.insert(&pool->converter_of(w));
    }
    EXPECT_EQ(workers.size(), 3u);
    EXPECT_EQ(workers.count(&b.main), 0u);

    std::size_t batches = 0;
    std::multiset<std::size_t> harvested;
    for (const auto& done : harvest_all(*pool, batches)) {
        EXPECT_FALSE(done.failure);
        EXPECT_EQ(converted_by[b.position(done.record)], &pool->converter_of(done.worker));
        harvested.insert(b.position(done.record));
    }
    pool->stop();
    EXPECT_EQ(harvested.size(), b.records.size());
    EXPECT_EQ(std::set<std::size_t>(harvested.begin(), harvested.end()).size(), b.records.size());
    for (converter* c : converted_by) {
        EXPECT_EQ(workers.count(c), 1u);
    }
}

TEST(worker_pool_concurrency, workers_convert_every_record_without_waiting_for_the_harvest) {
    pool_bench b(20);
    std::atomic<std::size_t> converted{0};
    const auto pool = b.pool(3, [&](converter&, geometry_conversion_result&) { ++converted; });
    while (converted.load() < b.records.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A worker hands a record over only after its conversion returns; once the threads have
    // ended, everything finished before the first harvest comes in one batch.
    pool->stop();
    std::size_t batches = 0;
    EXPECT_EQ(harvest_all(*pool, batches).size(), b.records.size());
    EXPECT_EQ(batches, 1u);
}

TEST(worker_pool_concurrency, records_are_taken_in_order) {
    pool_bench b(30);
    std::mutex mutex;
    std::vector<std::size_t> started;
    const auto pool = b.pool(4, [&](converter&, geometry_conversion_result& r) {
        const std::lock_guard lock(mutex);
        started.push_back(b.position(&r));
    });
    std::size_t batches = 0;
    EXPECT_EQ(harvest_all(*pool, batches).size(), b.records.size());
    // Taken in order, a worker may still begin a record a moment after the next worker began the
    // next one; but no record is begun twice or left out.
    std::sort(started.begin(), started.end());
    for (std::size_t i = 0; i < started.size(); ++i) {
        EXPECT_EQ(started[i], i);
    }
}

TEST(worker_pool_concurrency, what_escapes_a_conversion_reaches_the_harvest_and_stops_the_taking) {
    pool_bench b(50);
    std::atomic<std::size_t> attempts{0};
    const auto pool = b.pool(2, [&](converter&, geometry_conversion_result&) {
        ++attempts;
        throw std::runtime_error("Cannot convert");
    });
    std::size_t batches = 0;
    const auto all = harvest_all(*pool, batches);
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(error_text([&] { std::rethrow_exception(all.front().failure); }), "Cannot convert");
    // Each worker may have taken one record before the first failure was known.
    EXPECT_LE(attempts.load(), 2u);
    EXPECT_EQ(all.size(), attempts.load());
}

TEST(worker_pool_concurrency, an_abort_stops_the_taking) {
    pool_bench b(10);
    b.abort = true;
    std::atomic<std::size_t> attempts{0};
    const auto pool = b.pool(3, [&](converter&, geometry_conversion_result&) { ++attempts; });
    std::vector<impl::worker_pool::finished> batch;
    EXPECT_FALSE(pool->take_finished(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(attempts.load(), 0u);
}

} // namespace
} // namespace kestrum::geom::test
