#include "conversion/iterator/worker_pool.h"

#include "conversion/iterator/thread_start_error.h"

#include "kestrum/abstract_kernel.h"
#include "kestrum/converter.h"
#include "kestrum/logger.h"

namespace kestrum::geom::impl {

struct worker_pool::worker {
    std::size_t position;
    std::unique_ptr<kestrum::logger> logger;
    std::unique_ptr<geom::converter> conversion;
    // Signalled when the worker is given a record or the pool stops.
    std::condition_variable given;
    geometry_conversion_result* next = nullptr;
    geometry_conversion_result* converting = nullptr;
    std::exception_ptr failure;
};

worker_pool::worker_pool(std::size_t count, converter& main, kestrum::file* file, geom::settings& settings,
                         kestrum::logger& main_logger, conversion convert)
    : convert_(std::move(convert)) {
    for (std::size_t i = 0; i < count; ++i) {
        auto w = std::make_unique<worker>();
        w->position = i;
        w->logger = std::make_unique<kestrum::logger>();
        kestrum::logger& log = *w->logger;
        log.verbosity(main_logger.verbosity());
        log.output_format(main_logger.output_format());
        log.print_performance_stats_on_reset = main_logger.print_performance_stats_on_reset;
        if (log.output_format() != kestrum::logger::in_memory) {
            log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        }
        std::unique_ptr<kernels::abstract_kernel> kernel(main.kernel->clone(log));
        w->conversion = std::make_unique<converter>(std::move(kernel), file, settings, log);
        workers_.push_back(std::move(w));
    }
    threads_.reserve(count);
    try {
        for (const auto& w : workers_) {
            starting_thread([&] { threads_.emplace_back([this, at = w.get()] { serve(*at); }); });
        }
    } catch (...) {
        stop();
        throw;
    }
}

worker_pool::~worker_pool() { stop(); }

void worker_pool::start(std::size_t at, geometry_conversion_result& record) {
    worker& w = *workers_[at];
    {
        const std::lock_guard lock(mutex_);
        w.next = &record;
    }
    w.given.notify_one();
}

worker_pool::finished worker_pool::next_finished() {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [this] { return !completed_.empty(); });
    worker& w = *workers_[completed_.front()];
    completed_.pop_front();
    geometry_conversion_result* record = std::exchange(w.converting, nullptr);
    if (w.failure) {
        std::rethrow_exception(std::exchange(w.failure, nullptr));
    }
    return {w.position, record};
}

converter& worker_pool::converter_of(std::size_t at) const { return *workers_[at]->conversion; }

void worker_pool::serve(worker& w) {
    for (;;) {
        geometry_conversion_result* record = nullptr;
        {
            std::unique_lock lock(mutex_);
            w.given.wait(lock, [&] { return stopping_ || w.next; });
            if (!w.next) {
                return;
            }
            record = std::exchange(w.next, nullptr);
        }
        std::exception_ptr failure;
        try {
            convert_(*w.conversion, *record);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            w.converting = record;
            w.failure = failure;
            completed_.push_back(w.position);
        }
        finished_.notify_one();
    }
}

void worker_pool::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    for (const auto& w : workers_) {
        w->given.notify_one();
    }
    for (std::thread& t : threads_) {
        t.join();
    }
    threads_.clear();
}

} // namespace kestrum::geom::impl
