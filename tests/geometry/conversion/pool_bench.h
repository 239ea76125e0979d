/*
 * Sets up a worker pool with its scene, main converter, records and abort flag, and collects what
 * the pool finishes. A test makes the bench with a fixed number of records, asks it for a pool,
 * drains that with harvest_all and maps record pointers back to indices.
 */
#pragma once

// A worker pool over records of its own, converted with the scene's kernel, and its harvest.

#include "conversion/iterator/worker_pool.h"

#include "geometry/conversion/scene.h"
#include "kestrum/converter.h"
#include "kestrum/geometry_conversion_result.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace kestrum::geom::test {

struct pool_bench {
    // Must stay ahead of main: members are initialised in order, and the scene's constructor binds
    // the kernel name that main's initialiser looks up.
    scene sc;
    converter main{kernels::construct(&sc.file, scene::kernel_name, sc.settings, sc.log), &sc.file, sc.settings,
                   sc.log};
    std::vector<geometry_conversion_result> records;
    std::atomic<bool> abort{false};

    explicit pool_bench(std::size_t count) : records(count) {}

    std::unique_ptr<impl::worker_pool> pool(std::size_t workers, impl::worker_pool::conversion convert) {
        return std::make_unique<impl::worker_pool>(workers, main, &sc.file, sc.settings, sc.log, std::move(convert),
                                                   records, abort);
    }

    std::size_t position(const geometry_conversion_result* r) const {
        // Valid only for pointers into records, which must not be resized while such pointers are
        // in use.
        return static_cast<std::size_t>(r - records.data());
    }
};

// Every batch the harvest receives, until the pool has nothing more.
inline std::vector<impl::worker_pool::finished> harvest_all(impl::worker_pool& pool, std::size_t& batches) {
    std::vector<impl::worker_pool::finished> all;
    std::vector<impl::worker_pool::finished> batch;
    batches = 0;
    while (pool.take_finished(batch)) {
        EXPECT_FALSE(batch.empty());
        ++batches;
        all.insert(all.end(), batch.begin(), batch.end());
    }
    // The last call has to clear the batch as well as return false, since the same vector is
    // reused.
    EXPECT_TRUE(batch.empty());
    return all;
}

} // namespace kestrum::geom::test
