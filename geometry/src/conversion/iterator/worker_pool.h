#pragma once

// Workers that convert records on threads of their own. A worker is one slot: its logger, its
// converter over a clone of the main kernel bound to that logger, and its thread. Each worker takes
// the next record in order itself as soon as it is free, so its kernel and caches serve record
// after record and no worker waits for the harvesting thread. Converted records gather on the
// completion list in the order they finished; the harvesting thread takes them in batches, woken
// once per batch rather than once per record, since every wake is a system call on both sides.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace kestrum {
class file;
class logger;
} // namespace kestrum

namespace kestrum::geom {
class converter;
class settings;
struct geometry_conversion_result;
} // namespace kestrum::geom

namespace kestrum::geom::impl {

class worker_pool {
public:
    using conversion = std::function<void(converter&, geometry_conversion_result&)>;

    // A converted record, the worker that converted it, and what escaped the conversion, if anything.
    struct finished {
        std::size_t worker;
        geometry_conversion_result* record;
        std::exception_ptr failure;
    };

    // Makes `count` workers, each with a logger that takes the main logger's verbosity, format and
    // statistics flag and keeps its text until it is appended to the main logger, and a converter
    // over the file and the settings; all are made before the first thread starts. Then starts one
    // thread per worker; the workers run `convert` on `records` in order, each taking the next one
    // when free, until every record is taken, `abort` is set, a conversion lets an exception escape
    // or the pool stops. Throws what making a worker throws, std::bad_alloc when there is no room to
    // gather every record, and std::system_error "thread constructor failed" when a thread cannot
    // start. `records` and `abort` outlive the pool.
    worker_pool(std::size_t count, converter& main, kestrum::file* file, geom::settings& settings,
                kestrum::logger& main_logger, conversion convert, std::span<geometry_conversion_result> records,
                const std::atomic<bool>& abort);
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
    // Lets every worker finish its record, then ends the threads.
    ~worker_pool();

    std::size_t size() const { return workers_.size(); }
    // Replaces `batch` with the records converted since the last call, in the order they finished;
    // waits for some unless no worker converts any more. False, with `batch` empty, once every
    // record taken has been handed out.
    bool take_finished(std::vector<finished>& batch);
    // The worker's converter, until the pool stops.
    converter& converter_of(std::size_t worker) const;
    kestrum::logger& logger_of(std::size_t worker) const;
    // Lets every worker finish its record, then ends the threads; the loggers stay. Each worker
    // destroys its own converter, with the caches it filled, before its thread ends: destroyed one
    // after another on the calling thread, they would add a serial tail to every conversion.
    void stop();

private:
    struct worker;

    void serve(worker& w);
    // Whether a worker may take another record; called under the mutex.
    bool may_take_more() const;
    // Whether the harvest has enough to do to be woken; called under the mutex.
    bool worth_harvesting() const;

    conversion convert_;
    std::span<geometry_conversion_result> records_;
    const std::atomic<bool>& abort_;
    std::vector<std::unique_ptr<worker>> workers_;
    std::mutex mutex_;
    // Signalled when the harvest is worth waking for.
    std::condition_variable harvest_;
    // Signalled when the pool stops, for workers that took their last record.
    std::condition_variable stopping_signal_;
    std::vector<finished> completed_;
    // The next record to take.
    std::size_t next_ = 0;
    // Workers whose threads still take records.
    std::size_t active_ = 0;
    bool harvester_waiting_ = false;
    bool failed_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace kestrum::geom::impl
