// What a message costs that the verbosity filters out: parsers call the logger for debug and
// performance events all the time, so this path must take no lock and allocate nothing.
#include "kestrum/logger.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>

namespace {

std::atomic<long long> allocations{0};

} // namespace

// Counting replacements of the global allocation functions. GCC pairs a call of operator new with
// the free in the replaced delete when it inlines them and warns, although both sides are replaced.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using kestrum::logger;

// Reports the allocations per message next to the time.
class allocation_counter {
public:
    explicit allocation_counter(benchmark::State& state) : state_(state), start_(allocations.load()) {}
    ~allocation_counter() {
        state_.counters["allocs_per_msg"] = benchmark::Counter(
            static_cast<double>(allocations.load() - start_), benchmark::Counter::kAvgIterations);
    }

private:
    benchmark::State& state_;
    long long start_;
};

void filtered_coded_message(benchmark::State& state) {
    logger log;
    std::ostringstream out;
    log.set_output(nullptr, &out);
    const std::string text = "a debug text longer than the small-string buffer of std::string";
    const express::base none;
    allocation_counter counter(state);
    for (auto _ : state) {
        log.message(logger::debug, "SYN", 42, text, none);
    }
}
BENCHMARK(filtered_coded_message);

void filtered_performance_timer(benchmark::State& state) {
    logger log;
    log.output_format(logger::in_memory);
    const std::string text = "done parsing the instance section";
    const express::base none;
    allocation_counter counter(state);
    for (auto _ : state) {
        log.message(logger::performance, text, none);
    }
}
BENCHMARK(filtered_performance_timer);

// For comparison: a message that passes the filter and is written as a plain line.
void written_plain_message(benchmark::State& state) {
    logger log;
    std::ostringstream out;
    log.set_output(nullptr, &out);
    const std::string text = "a warning";
    const express::base none;
    allocation_counter counter(state);
    for (auto _ : state) {
        log.message(logger::warning, "SYN", 42, text, none);
        out.str(std::string());
    }
}
BENCHMARK(written_plain_message);

} // namespace
