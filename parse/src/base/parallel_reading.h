#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "threads/forced_unwind.h"
#include "kestrum/library_call.h"

namespace kestrum::impl {

// How large the chunks of a read on several threads are, and how many threads a read uses. Chunks
// of 1 MiB keep small inputs on one thread; tests and the fuzz target ask for tiny chunks so that
// chunk boundaries fall everywhere. The number of threads is the public reading_threads().
struct parallel_reading {
    std::atomic<std::size_t> chunk_bytes{std::size_t{1} << 20};

    static parallel_reading& settings();
    // The threads a read of `bytes` bytes of data section uses: 1 when it has less than two chunks.
    unsigned threads_for(std::uint64_t bytes) const;
};

// Threads joined before their owner goes. They run within a library call, whose thread holds its
// cancellation off, and no cancellation acts in them either.
class helper_threads {
public:
    helper_threads() = default;
    helper_threads(const helper_threads&) = delete;
    helper_threads& operator=(const helper_threads&) = delete;
    ~helper_threads() { join(); }

    void reserve(std::size_t count) { threads_.reserve(count); }
    template <typename Body>
    void start(Body body) {
        threads_.emplace_back([body = std::move(body)]() mutable {
            hold_cancellation_for_good();
            body();
        });
    }
    // Waits for every thread, with cancellation held off: the threads work on the caller's data,
    // which an unwinding would take from under them, and the destructor waits too.
    void join() {
        const held_cancellation held;
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::vector<std::thread> threads_;
};

// Calls `work(i)` for i from 0 to `count` - 1, each on a thread of its own (0 on this one), and
// returns when all are done; a part for which no thread can be had runs on this thread.
template <typename Work>
void on_threads(std::size_t count, const Work& work) {
    helper_threads helpers;
    helpers.reserve(count);
    for (std::size_t i = 1; i < count; ++i) {
        try {
            helpers.start([&work, i] { work(i); });
        } catch (const std::system_error&) {
            work(i);
        }
    }
    work(0);
    helpers.join();
}

// Work that runs beside the thread that starts it, on a thread of its own, until finish() waits
// for it. Started apart from nothing (or when no thread can be had), it is done at once.
class side_work {
public:
    template <typename Work>
    side_work(bool apart, Work work) {
        if (apart) {
            try {
                // A copy, so that the work is still whole when no thread can be had.
                thread_ = std::jthread([this, work] {
                    hold_cancellation_for_good();
                    run(work);
                });
                return;
            } catch (const std::system_error&) {
            }
        }
        run(work);
    }
    side_work(const side_work&) = delete;
    side_work& operator=(const side_work&) = delete;
    // A side_work left by an exception waits for its thread before anything goes.
    ~side_work() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    // Waits for the work, and throws what it threw.
    void finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
        if (failure_) {
            std::rethrow_exception(std::exchange(failure_, nullptr));
        }
    }

private:
    // A cancellation of the thread the work runs on is no failure of the work: its unwinding goes on.
    template <typename Work>
    void run(const Work& work) {
        try {
            work();
        } catch (...) {
            impl::pass_on_forced_unwind();
            failure_ = std::current_exception();
        }
    }

    std::exception_ptr failure_;
    std::jthread thread_;
};

} // namespace kestrum::impl
