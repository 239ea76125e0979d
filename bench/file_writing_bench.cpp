// Writing a model held in memory as an exchange file, against reading that file, each timed
// in-process: writing should cost at most twice what reading costs. bench/write_speed.sh runs it
// pinned to one core on the file it generates; by hand:
//
//   KESTRUM_READ_FILE=<ifc> KESTRUM_WRITE_FILE=<output> file_writing_bench
//
// It reports read_s and write_s, the CPU seconds (user and system) of one full read and of writing
// the model to KESTRUM_WRITE_FILE (closing the file included), which a busy machine disturbs less
// than elapsed time, and their ratio write_per_read.

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// CPU seconds of the process so far, user and system.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void read_then_write(benchmark::State& state) {
    const char* input = std::getenv("KESTRUM_READ_FILE");
    const char* output = std::getenv("KESTRUM_WRITE_FILE");
    if (input == nullptr || output == nullptr) {
        state.SkipWithError("set KESTRUM_READ_FILE and KESTRUM_WRITE_FILE (bench/write_speed.sh does)");
        return;
    }
    kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    double read_s = 0;
    double write_s = 0;
    for (auto _ : state) {
        kestrum::logger log;
        log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        kestrum::file model(kestrum::uninitialized_tag{}, log);
        const double start = cpu_seconds();
        model.initialize(input, kestrum::filetype::spf, true);
        const double read = cpu_seconds();
        if (model.status != 0) {
            state.SkipWithError("the file did not open cleanly");
            return;
        }
        std::ofstream out(output, std::ios::binary);
        out << model;
        out.close();
        const double written = cpu_seconds();
        if (!out) {
            state.SkipWithError("the model could not be written");
            return;
        }
        read_s += read - start;
        write_s += written - read;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["read_s"] = read_s / runs;
    state.counters["write_s"] = write_s / runs;
    state.counters["write_per_read"] = write_s / read_s;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(output)));
}

BENCHMARK(read_then_write)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
