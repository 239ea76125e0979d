#pragma once

// A fixed set of threads that run the jobs handed to them, first come first served. The iterator's
// pool keeps one for a whole conversion: starting a thread per record cost more than converting a
// small record, and every new thread grew a fresh allocator arena from nothing.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrum::geom::impl {

class worker_threads {
public:
    // Starts `count` threads; a thread that cannot start throws std::system_error "thread
    // constructor failed" after those already started have been stopped.
    explicit worker_threads(std::size_t count);
    worker_threads(const worker_threads&) = delete;
    worker_threads& operator=(const worker_threads&) = delete;
    // Runs every job handed in and not yet run, then joins the threads.
    ~worker_threads();

    // Queues a job; its result, or the exception it ended with, comes back through the future.
    template <class F>
    auto run(F job) -> std::future<decltype(job())> {
        auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
        auto result = task->get_future();
        post([task] { (*task)(); });
        return result;
    }

private:
    void post(std::function<void()> job);
    void serve();
    void stop();

    std::mutex mutex_;
    std::condition_variable job_posted_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

} // namespace kestrum::geom::impl
