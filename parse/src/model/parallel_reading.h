#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

} // namespace kestrum::impl
