/*
 * Worker threads take jobs from one queue guarded by a mutex, and stopping lets them empty the
 * queue before they are joined.
 */
#include "conversion/worker_threads.h"

#include "conversion/thread_start_error.h"

namespace kestrum::geom::impl {

worker_threads::worker_threads(std::size_t count) {
    threads_.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            starting_thread([this] { threads_.emplace_back([this] { serve(); }); });
        }
    } catch (...) {
        // The destructor does not run when the constructor throws, and destroying a thread that is
        // still joinable would end the process.
        stop();
        throw;
    }
}

worker_threads::~worker_threads() { stop(); }

void worker_threads::post(std::function<void()> job) {
    {
        const std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    job_posted_.notify_one();
}

void worker_threads::serve() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            job_posted_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Woken with an empty queue means stopping; while jobs remain, they are run first.
            if (queue_.empty()) {
                return;
            }
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        // Run without the lock, so other threads can take jobs meanwhile.
        job();
    }
}

void worker_threads::stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    job_posted_.notify_all();
    for (std::thread& t : threads_) {
        t.join();
    }
    threads_.clear();
}

} // namespace kestrum::geom::impl
