#pragma once

// Runs work that must not hang on a thread of its own and waits for it a generous while: the limit
// only tells a hang from slow work (a sanitizer build on a busy machine), it measures no speed.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace kestrum::test {

inline constexpr std::chrono::seconds hang_limit{60};

// Runs `work` and gives back what it returns or throws. Work still running after `hang_limit`
// waits for ever: its thread cannot be stopped, nor its objects freed under it, so the hang is
// reported and the test program ends there, failed.
template <typename Work>
auto without_hanging(const std::string& what, Work work) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto outcome = task.get_future();
    std::thread worker(std::move(task));
    if (outcome.wait_for(hang_limit) == std::future_status::timeout) {
        std::fprintf(stderr, "%s did not finish within %lld s: it hangs\n", what.c_str(),
                     static_cast<long long>(hang_limit.count()));
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
    worker.join();
    return outcome.get();
}

// Watches the work its owner does while it lives, on the owner's own thread (where a child process
// that the work forks keeps the stack it was forked with): work still running after `hang_limit`
// is reported as a hang, and the test program ends there, failed.
class hang_watch {
public:
    explicit hang_watch(std::string what)
        : watcher_([this, what = std::move(what)] {
              std::unique_lock lock(mutex_);
              watching_ = true;
              started_.notify_one();
              if (!ended_.wait_for(lock, hang_limit, [this] { return done_; })) {
                  std::fprintf(stderr, "%s did not finish within %lld s: it hangs\n", what.c_str(),
                               static_cast<long long>(hang_limit.count()));
                  std::fflush(stderr);
                  std::_Exit(EXIT_FAILURE);
              }
          }) {
        // Once the watcher waits it holds no lock a child process forked from here would need.
        std::unique_lock lock(mutex_);
        started_.wait(lock, [this] { return watching_; });
    }
    hang_watch(const hang_watch&) = delete;
    hang_watch& operator=(const hang_watch&) = delete;
    ~hang_watch() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        watcher_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable started_;
    std::condition_variable ended_;
    bool watching_ = false;
    bool done_ = false;
    std::thread watcher_;
};

} // namespace kestrum::test
