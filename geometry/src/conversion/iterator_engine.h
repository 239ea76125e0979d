#pragma once

// What stands behind the public iterator, in named parts: the records and where on-demand
// conversion stands among them, the element queue the host takes elements from, the worker pool,
// and the timings; kept here so that the iterator's includers do not pay for the threading
// headers. The iterator's own operations drive the parts.

#include "conversion/iterator/element_queue.h"
#include "conversion/iterator/timings.h"
#include "conversion/iterator/worker_pool.h"

#include "kestrum/geometry_conversion_result.h"
#include "kestrum/iterator.h"
#include "kestrum/taxonomy/values.h"

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>

namespace kestrum::geom::impl {

struct iterator_engine {
    // Throws kestrum::exception for a thread count below 1, and what making the kernel and the
    // main converter throws.
    iterator_engine(kestrum::file* file, const geom::settings& settings, const std::string& kernel_name,
                    int num_threads, kestrum::logger& logger, const std::vector<representation_filter>& filters);
    iterator_engine(const iterator_engine&) = delete;
    iterator_engine& operator=(const iterator_engine&) = delete;

    // Rethrows, after logging it, the exception that ended the pool, if any.
    void rethrow_pool_failure();
    // On-demand conversion would race the pool while it runs.
    void refuse_while_pool_runs() const;

    geom::settings settings_;
    kestrum::file* file_;
    std::vector<representation_filter> filters_;
    int num_threads_;
    std::string geometry_library_;
    kestrum::logger* logger_;
    std::unique_ptr<converter> converter_;

    std::vector<geometry_conversion_result> tasks_;
    // The next record for on-demand conversion.
    std::size_t task_cursor_ = 0;
    element_queue queue_;

    // Made by the background job; kept until the iterator goes, so that the workers' logs can be
    // drained then.
    std::unique_ptr<worker_pool> pool_;
    std::future<void> conversion_future_;
    // The pool was started; from then on it converts every record.
    bool pool_started_ = false;
    std::atomic<bool> finished_{false};
    std::atomic<bool> abort_{false};
    std::atomic<bool> had_error_{false};
    std::atomic<int> progress_{0};

    std::optional<bool> initialization_outcome_;
    bool exhausted_ = false;
    std::uint32_t done_counter_ = 0;
    std::uint32_t total_counter_ = 0;
    taxonomy::point3 bounds_min_;
    taxonomy::point3 bounds_max_;
    timings times_;
};

} // namespace kestrum::geom::impl
