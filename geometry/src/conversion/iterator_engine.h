#pragma once

// What stands behind the public iterator: the records, the element buffers, the worker pool and
// the timings. The public class forwards every call here, so that its includers do not pay for
// the threading headers.

#include "kestrum/geometry_conversion_result.h"
#include "kestrum/iterator.h"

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

class iterator_engine {
public:
    iterator_engine(kestrum::file* file, const geom::settings& settings, const std::string& kernel_name,
                    int num_threads, kestrum::logger& logger, const std::vector<representation_filter>& filters);
    iterator_engine(const iterator_engine&) = delete;
    iterator_engine& operator=(const iterator_engine&) = delete;
    ~iterator_engine();

    bool initialize();
    express::base next();
    std::unique_ptr<element> get();
    void validate_iterator_state() const;
    void log_timepoints() const;
    bool wait_for_element();
    void compute_bounds(bool with_geometry);
    std::unique_ptr<element> get_object(int id);

    const geom::settings& settings() const { return settings_; }
    const taxonomy::point3& bounds_min() const { return bounds_min_; }
    const taxonomy::point3& bounds_max() const { return bounds_max_; }
    int progress() const { return progress_.load(); }
    bool had_error() const { return had_error_.load(); }
    converter& main_converter() { return *converter_; }

private:
    express::base create();
    express::base create_shape_model_for_next_entity();
    void create_element_(converter* c, geom::settings s, geometry_conversion_result* record);
    void map_record(converter* c, geometry_conversion_result* record);
    void process_finished_rep(geometry_conversion_result* record, converter* c);
    void flush_worker_log(converter* c);
    void process_concurrently();
    void convert_in_pool();
    void make_workers(std::size_t count);
    // Elements buffered beyond those handed out: counts one as handed out and returns true; false
    // once the pool has finished without one.
    bool await_buffered();
    void rethrow_pool_failure();
    void map_up_front();
    void merge_shared_items();
    std::shared_ptr<taxonomy::direction3> remove_offset_();
    void attach_parents(element& e);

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
    // Signalled by every job as it ends, so that the pool waits instead of polling.
    std::mutex jobs_mutex_;
    std::condition_variable job_ended_;
};

} // namespace kestrum::geom::impl
