#pragma once

// A worker thread that repeats a round until it is cancelled, cancelled by the calling thread with a
// plain pthread_cancel wherever its round happens to be.

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <thread>

namespace kestrum::test {

// Runs `round(0)`, `round(1)`, ... on a thread of its own; once `rounds_first` rounds are done and
// `delay` more has passed, cancels and joins it. "cancelled" when it ended so, else what it threw.
inline std::string cancelled_while_repeating(const std::function<void(int)>& round, int rounds_first,
                                             std::chrono::microseconds delay) {
    struct worker {
        const std::function<void(int)>& round;
        std::atomic<int> done{0};
        std::string threw;
    } w{round, {0}, {}};
    const auto repeat = [](void* argument) -> void* {
        worker& w = *static_cast<worker*>(argument);
        try {
            for (int i = 0;; ++i) {
                w.round(i);
                ++w.done;
            }
        } catch (const std::exception& e) {
            w.threw = e.what();
            w.done = -1;
        }
        return nullptr;
    };
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, repeat, &w) != 0) {
        return "no worker thread";
    }
    while (w.done >= 0 && w.done < rounds_first) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(delay);
    ::pthread_cancel(thread);
    void* ended = nullptr;
    ::pthread_join(thread, &ended);
    return ended == PTHREAD_CANCELED ? "cancelled" : "ended: " + w.threw;
}

} // namespace kestrum::test
