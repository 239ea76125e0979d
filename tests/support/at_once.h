#pragma once

// Runs one read on several threads that all start it at the same moment, so that they meet
// whatever is not loaded yet together.

#include <cstddef>
#include <latch>
#include <thread>
#include <vector>

namespace kestrum::test {

// What `read` gives on each of `threads` threads started at once.
template <typename Read>
auto on_threads_at_once(std::size_t threads, const Read& read) {
    std::vector<decltype(read())> answers(threads);
    std::latch start(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            start.arrive_and_wait();
            answers[t] = read();
        });
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
    return answers;
}

} // namespace kestrum::test
