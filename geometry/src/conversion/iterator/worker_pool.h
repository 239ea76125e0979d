#pragma once

// Workers that convert records on threads of their own. A worker is one slot: its logger, its
// converter over a clone of the main kernel bound to that logger, its thread, and the record it
// was given. A worker that has converted its record puts itself on the completion queue, from
// which the harvesting thread takes finished workers in the order they finished; the harvest then
// gives the freed worker the next record, so each worker's kernel and caches serve record after
// record.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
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

    // A finished worker and the record it converted.
    struct finished {
        std::size_t worker;
        geometry_conversion_result* record;
    };

    // Makes `count` workers, each with a logger that takes the main logger's verbosity, format and
    // statistics flag and keeps its text until it is appended to the main logger, and a converter
    // over the file and the settings; all are made before the first thread starts. Then starts one
    // thread per worker, each running `convert` on the records it is given. Throws what making a
    // worker throws, and std::system_error "thread constructor failed" when a thread cannot start.
    worker_pool(std::size_t count, converter& main, kestrum::file* file, geom::settings& settings,
                kestrum::logger& main_logger, conversion convert);
    worker_pool(const worker_pool&) = delete;
    worker_pool& operator=(const worker_pool&) = delete;
    // Lets every worker finish its record, then ends the threads.
    ~worker_pool();

    std::size_t size() const { return workers_.size(); }
    // Gives an idle worker its next record.
    void start(std::size_t worker, geometry_conversion_result& record);
    // Waits for a worker to finish its record. An exception that left the conversion is rethrown.
    finished next_finished();
    converter& converter_of(std::size_t worker) const;
    // Lets every worker finish its record, then ends the threads; the loggers and converters stay.
    void stop();

private:
    struct worker;

    void serve(worker& w);

    conversion convert_;
    std::vector<std::unique_ptr<worker>> workers_;
    std::mutex mutex_;
    // Signalled when a worker finishes.
    std::condition_variable finished_;
    std::deque<std::size_t> completed_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace kestrum::geom::impl
