#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrum::impl {

// How many threads a full read uses and how large its chunks are. The defaults use the cores the
// process may run on and chunks of 1 MiB, so small inputs stay on one thread; tests and the fuzz
// target ask for tiny chunks and several threads so that chunk boundaries fall everywhere.
struct parallel_reading {
    // 0: the cores the process may run on.
    std::atomic<unsigned> threads{0};
    std::atomic<std::size_t> chunk_bytes{std::size_t{1} << 20};

    static parallel_reading& settings();
    // The threads a read of `bytes` bytes of data section uses: 1 when it has less than two chunks.
    unsigned threads_for(std::uint64_t bytes) const;
};

// Calls `work(i)` for i from 0 to `count` - 1, each on a thread of its own (0 on this one), and
// returns when all are done; a part for which no thread can be had runs on this thread.
template <typename Work>
void on_threads(std::size_t count, const Work& work) {
    std::vector<std::jthread> helpers;
    helpers.reserve(count);
    for (std::size_t i = 1; i < count; ++i) {
        try {
            helpers.emplace_back([&work, i] { work(i); });
        } catch (const std::system_error&) {
            work(i);
        }
    }
    work(0);
}

} // namespace kestrum::impl
