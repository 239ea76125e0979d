#pragma once

// What stands behind the public iterator: the records, the element buffers, the worker pool and
// the timings, kept here so that the iterator's includers do not pay for the threading headers.

#include "kestrum/geometry_conversion_result.h"
#include "kestrum/iterator.h"
#include "kestrum/taxonomy/values.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <list>
#include <mutex>
#include <optional>

namespace kestrum::geom::taxonomy {
class direction3;
}

namespace kestrum::geom::impl {

// The iterator's state and the steps that need nothing of the iterator itself; the iterator's own
// operations drive them.
class iterator_engine {
public:
    iterator_engine(kestrum::file* file, const geom::settings& settings, const std::string& kernel_name,
                    int num_threads, kestrum::logger& logger, const std::vector<representation_filter>& filters);
    iterator_engine(const iterator_engine&) = delete;
    iterator_engine& operator=(const iterator_engine&) = delete;

    void map_record(converter* c, geometry_conversion_result* record);
    void make_workers(std::size_t count);
    // Elements buffered beyond those handed out: counts one as handed out and returns true; false
    // once the pool has finished without one.
    bool await_buffered();
    void rethrow_pool_failure();
    void map_up_front();
    void merge_shared_items();
    std::unique_ptr<element> get_object(int id);
    void attach_parents(element& e);
    // On-demand conversion would race the pool while it runs.
    void refuse_while_pool_runs() const;

    std::atomic<bool> finished_{false};
    std::atomic<bool> abort_{false};
    std::atomic<bool> had_error_{false};
    std::atomic<int> progress_{0};
    std::vector<geometry_conversion_result> tasks_;
    std::size_t task_cursor_ = 0;
    std::list<std::unique_ptr<element>> elements_;
    std::list<std::unique_ptr<native_element>> native_elements_;
    std::list<std::unique_ptr<element>>::iterator current_element_;
    std::list<std::unique_ptr<native_element>>::iterator current_native_;
    std::mutex element_mutex_;
    bool positions_valid_ = false;
    bool exhausted_ = false;
    std::size_t handed_out_ = 0;
    geom::settings settings_;
    kestrum::file* file_;
    std::vector<representation_filter> filters_;
    int num_threads_;
    std::string geometry_library_;
    kestrum::logger* logger_;
    std::unique_ptr<converter> converter_;
    std::vector<std::unique_ptr<converter>> worker_converters_;
    std::vector<std::unique_ptr<kestrum::logger>> worker_loggers_;
    std::uint32_t done_counter_ = 0;
    std::uint32_t total_counter_ = 0;
    taxonomy::point3 bounds_min_;
    taxonomy::point3 bounds_max_;
    std::future<void> conversion_future_;
    std::chrono::steady_clock::time_point time_start_;
    std::chrono::steady_clock::time_point time_tasks_;
    std::chrono::steady_clock::time_point time_mapped_;
    std::chrono::steady_clock::time_point time_done_;
    std::optional<bool> initialization_outcome_;
    std::size_t finished_tasks_ = 0;
    // The pool was started; from then on it converts every record.
    bool pool_started_ = false;
    // Signalled by every job as it ends, so that the pool waits instead of polling.
    std::mutex jobs_mutex_;
    std::condition_variable job_ended_;
};

} // namespace kestrum::geom::impl
