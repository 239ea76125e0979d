#include "model/parallel_reading.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace kestrum::impl {

parallel_reading& parallel_reading::settings() {
    static parallel_reading process_wide;
    return process_wide;
}

namespace {

// The cores this process may run on, which a command such as taskset may have narrowed.
unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace

unsigned parallel_reading::threads_for(std::uint64_t bytes) const {
    const std::size_t chunk = std::max<std::size_t>(1, chunk_bytes.load());
    if (bytes / chunk < 2) {
        return 1;
    }
    const unsigned wanted = threads.load();
    return wanted != 0 ? wanted : usable_cores();
}

} // namespace kestrum::impl
