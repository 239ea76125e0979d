// Opening a large file and closing the model again, each timed in-process: the close (the model's
// destructor) should cost a small fraction of the open. bench/read_speed.sh runs it on the files
// it writes; by hand:
//
//   KESTRUM_READ_FILE=<ifc> model_lifetime_bench
//
// Each benchmark reports open_s and close_s, the CPU seconds (user and system) of one open and one
// close, which a busy machine disturbs less than elapsed time, and the ratio close/open; and
// open_elapsed_s and close_elapsed_s, the elapsed seconds, which tell what reading and closing on
// several threads gain.

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

// Seconds on `clock`: CLOCK_PROCESS_CPUTIME_ID for the CPU time of the process so far, user and
// system, CLOCK_MONOTONIC for elapsed time.
double seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// A moment on both clocks.
struct moment {
    double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID);
    double elapsed = seconds(CLOCK_MONOTONIC);
};

void open_and_close(benchmark::State& state, bool lazy, bool paged) {
    const char* path = std::getenv("KESTRUM_READ_FILE");
    if (path == nullptr) {
        state.SkipWithError("set KESTRUM_READ_FILE to a STEP file (bench/read_speed.sh does)");
        return;
    }
    kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    double open_s = 0;
    double close_s = 0;
    double open_elapsed_s = 0;
    double close_elapsed_s = 0;
    for (auto _ : state) {
        kestrum::logger log;
        log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        auto model = std::make_unique<kestrum::file>(kestrum::uninitialized_tag{}, log);
        model->lazy_indexing = lazy;
        model->paged_reading = paged;
        const moment start;
        model->initialize(path, kestrum::filetype::spf, true);
        const moment opened;
        if (model->status != 0) {
            state.SkipWithError("the file did not open cleanly");
            return;
        }
        model.reset();
        const moment closed;
        open_s += opened.cpu - start.cpu;
        close_s += closed.cpu - opened.cpu;
        open_elapsed_s += opened.elapsed - start.elapsed;
        close_elapsed_s += closed.elapsed - opened.elapsed;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["open_s"] = open_s / runs;
    state.counters["close_s"] = close_s / runs;
    state.counters["close_per_open"] = close_s / open_s;
    state.counters["open_elapsed_s"] = open_elapsed_s / runs;
    state.counters["close_elapsed_s"] = close_elapsed_s / runs;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(path)));
}

void full_read(benchmark::State& state) { open_and_close(state, false, false); }
void paged_read(benchmark::State& state) { open_and_close(state, false, true); }
void lazy_open(benchmark::State& state) { open_and_close(state, true, false); }

BENCHMARK(full_read)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(paged_read)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(lazy_open)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
