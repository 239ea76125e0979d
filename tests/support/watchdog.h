#pragma once

// Runs work that must not hang on a thread of its own and waits for it a generous while: the limit
// only tells a hang from slow work (a sanitizer build on a busy machine), it measures no speed.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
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

} // namespace kestrum::test
