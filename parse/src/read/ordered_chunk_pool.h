#pragma once

// Worker threads that make the results of the chunks of one input in order, ahead of one thread
// that takes them in order.
//
// Workers take the chunk indices one after the other. What they made and the taking thread has
// not taken yet stays in memory, so they start no chunk `ahead` or more past the one the taking
// thread takes or waits for; that chunk is always within reach, since it is named before the
// wait. A chunk whose making threw hands the exception to the taking thread in place of its
// result. Stopping, or destroying the pool, lets every worker finish the chunk in hand and joins
// them; what they made and nobody took is discarded.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "threads/forced_unwind.h"
#include "kestrum/library_call.h"

namespace kestrum::impl {

template <typename Chunk>
class ordered_chunk_pool {
public:
    explicit ordered_chunk_pool(std::size_t chunks) : results_(chunks), failures_(chunks), done_(chunks, false) {}

    ordered_chunk_pool(const ordered_chunk_pool&) = delete;
    ordered_chunk_pool& operator=(const ordered_chunk_pool&) = delete;
    // Out of line: a pool ends once per read, and the inlining is better spent on its users' loops.
    [[gnu::noinline]] ~ordered_chunk_pool() { stop(); }

    std::size_t size() const { return results_.size(); }
    std::size_t workers() const { return workers_.size(); }

    // Starts `workers` threads that make at most `ahead` chunks beyond the one taken, once, before
    // anything is taken. Each runs what `make_body()`, called here, returns: it sets the thread up
    // and calls `serve`. When starting a thread throws, the threads started before it keep working.
    // No cancellation acts in them: they run for a read, which runs whole.
    template <typename MakeBody>
    void start(unsigned workers, std::size_t ahead, MakeBody make_body) {
        ahead_ = ahead;
        workers_.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
            workers_.emplace_back([body = make_body()]() mutable {
                hold_cancellation_for_good();
                body();
            });
        }
    }

    // Makes chunks on the calling worker thread until none is left or the pool stops: `make(i)`
    // gives chunk i's result as a std::unique_ptr<Chunk>.
    template <typename Make>
    void serve(Make&& make) {
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mutex_);
                room_.wait(lock, [&] { return stopping_ || next_ >= size() || next_ < taken_ + ahead_; });
                if (stopping_ || next_ >= size()) {
                    return;
                }
                i = next_++;
            }
            std::unique_ptr<Chunk> result;
            std::exception_ptr failure;
            try {
                result = make(i);
            } catch (...) {
                impl::pass_on_forced_unwind();
                failure = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                results_[i] = std::move(result);
                failures_[i] = failure;
                done_[i] = true;
            }
            finished_.notify_all();
        }
    }

    // Chunk i's result once a worker made it, or what its making threw. Chunks are taken in order;
    // the slot is the taking thread's from then on.
    std::unique_ptr<Chunk>& take(std::size_t i) {
        {
            std::unique_lock lock(mutex_);
            taken_ = i;
            room_.notify_all();
            while (!done_[i]) {
                finished_.wait(lock);
            }
        }
        if (failures_[i]) {
            std::rethrow_exception(failures_[i]);
        }
        return results_[i];
    }

    // The slot of chunk i, which the taking thread has taken (or fills itself when there are no
    // workers).
    std::unique_ptr<Chunk>& taken(std::size_t i) { return results_[i]; }

    // No chunk is started any more; returns once every worker has ended.
    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        room_.notify_all();
        for (std::thread& worker : workers_) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }

private:
    std::vector<std::unique_ptr<Chunk>> results_;
    // What making a chunk threw instead of giving its result.
    std::vector<std::exception_ptr> failures_;
    std::vector<bool> done_;
    // The next chunk a worker makes.
    std::size_t next_ = 0;
    // The chunk the taking thread takes or waits for.
    std::size_t taken_ = 0;
    std::size_t ahead_ = 0;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable finished_;
    std::condition_variable room_;
    std::vector<std::thread> workers_;
};

} // namespace kestrum::impl
