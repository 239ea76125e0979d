#include "conversion/iterator/worker_pool.h"

#include "threads/forced_unwind.h"
#include "conversion/iterator/thread_start_error.h"

#include "kestrum/abstract_kernel.h"
#include "kestrum/converter.h"
#include "kestrum/geometry_conversion_result.h"
#include "kestrum/logger.h"
#include "kestrum/library_call.h"

#include <chrono>
#include <iterator>

namespace kestrum::geom::impl {

namespace {

// How long the harvest sleeps before it takes a batch smaller than it waits for. The host looks for
// new elements every 10 ms, so a shorter delay would only cost wakes.
constexpr std::chrono::milliseconds harvest_delay{2};

} // namespace

struct worker_pool::worker {
    std::size_t position;
    std::unique_ptr<kestrum::logger> logger;
    std::unique_ptr<geom::converter> conversion;
};

worker_pool::worker_pool(std::size_t count, converter& main, kestrum::file* file, geom::settings& settings,
                         kestrum::logger& main_logger, conversion convert,
                         std::span<geometry_conversion_result> records, const std::atomic<bool>& abort)
    : convert_(std::move(convert)), records_(records), abort_(abort) {
    const kestrum::impl::held_cancellation held;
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
    // Room for every record at once, so that a worker hands a record over without allocating: what
    // runs on a worker outside the conversion must not throw, and running out of memory there would.
    completed_.reserve(records_.size());
    threads_.reserve(count);
    active_ = count;
    try {
        for (const auto& w : workers_) {
            starting_thread([&] {
                threads_.emplace_back([this, at = w.get()] {
                    kestrum::impl::hold_cancellation_for_good();
                    serve(*at);
                });
            });
        }
    } catch (...) {
        stop();
        throw;
    }
}

// Its joins hold cancellation off, as a destructor must.
worker_pool::~worker_pool() {
    const kestrum::impl::held_cancellation held;
    stop();
}

bool worker_pool::may_take_more() const {
    return !stopping_ && !failed_ && !abort_.load() && next_ < records_.size();
}

bool worker_pool::worth_harvesting() const {
    if (completed_.empty()) {
        return active_ == 0;
    }
    // About one record per worker; at the end, and after a failure, whatever there is.
    return completed_.size() >= workers_.size() || failed_ || !may_take_more();
}

bool worker_pool::take_finished(std::vector<finished>& batch) {
    const kestrum::impl::held_cancellation held;
    batch.clear();
    std::unique_lock lock(mutex_);
    for (;;) {
        harvester_waiting_ = true;
        harvest_.wait_for(lock, harvest_delay, [this] { return worth_harvesting(); });
        harvester_waiting_ = false;
        if (!completed_.empty()) {
            // Moved rather than swapped, so that the completion list keeps its room.
            batch.assign(std::make_move_iterator(completed_.begin()), std::make_move_iterator(completed_.end()));
            completed_.clear();
            return true;
        }
        if (active_ == 0) {
            return false;
        }
    }
}

converter& worker_pool::converter_of(std::size_t at) const { return *workers_[at]->conversion; }

kestrum::logger& worker_pool::logger_of(std::size_t at) const { return *workers_[at]->logger; }

void worker_pool::serve(worker& w) {
    // Only the conversion may throw: everything else here neither allocates nor fails, so that memory
    // running out on a worker is the conversion's failure, handed to the harvest, never an exception
    // that ends the process from the thread's function.
    std::unique_lock lock(mutex_);
    while (may_take_more()) {
        geometry_conversion_result& record = records_[next_++];
        lock.unlock();
        std::exception_ptr failure;
        try {
            convert_(*w.conversion, record);
        } catch (...) {
            kestrum::impl::pass_on_forced_unwind();
            failure = std::current_exception();
        }
        lock.lock();
        failed_ = failed_ || failure;
        // Within the room made for every record.
        completed_.push_back({w.position, &record, std::move(failure)});
        if (harvester_waiting_ && worth_harvesting()) {
            // Woken once: the other workers need not wake it again.
            harvester_waiting_ = false;
            lock.unlock();
            harvest_.notify_one();
            lock.lock();
        }
    }
    --active_;
    if (active_ == 0) {
        harvester_waiting_ = false;
        harvest_.notify_one();
    }
    // The harvest reads the converter of a record until it has taken it, so the converter lives
    // until the pool stops.
    stopping_signal_.wait(lock, [this] { return stopping_; });
    lock.unlock();
    w.conversion.reset();
}

void worker_pool::stop() {
    const kestrum::impl::held_cancellation held;
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_signal_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
    threads_.clear();
}

} // namespace kestrum::geom::impl
