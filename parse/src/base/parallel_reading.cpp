/*
 * Picks the thread count of a read from its size and a process-wide limit, which starts at the
 * number of usable cores until set_reading_threads() replaces it.
 */
#include "base/parallel_reading.h"

#include <sched.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "kestrum/reading_threads.h"

namespace kestrum {

namespace {

// The cores this process may run on, which a command such as taskset may have narrowed.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    // hardware_concurrency() may return 0 when the count is unknown, and the limit must stay at
    // least 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

std::atomic<unsigned>& reading_thread_limit() {
    static std::atomic<unsigned> limit{usable_cores()};
    return limit;
}

} // namespace

void set_reading_threads(unsigned threads) {
    if (threads == 0) {
        throw std::invalid_argument("Reading needs at least one thread");
    }
    reading_thread_limit().store(threads);
}

unsigned reading_threads() { return reading_thread_limit().load(); }

impl::parallel_reading& impl::parallel_reading::settings() {
    static parallel_reading process_wide;
    return process_wide;
}

unsigned impl::parallel_reading::threads_for(std::uint64_t bytes) const {
    const std::size_t chunk = std::max<std::size_t>(1, chunk_bytes.load());
    // With chunks of 1 MiB, one byte under 2 MiB divides to 1 and stays on one thread, while 2 MiB
    // gets the full limit.
    return bytes / chunk < 2 ? 1 : reading_threads();
}

} // namespace kestrum
