// What watching a lazily opened file costs its loads: every instance of a lazily opened model is
// loaded once, in a fixed random order, with the file looked at after each page read as always
// ("watched"), and with those looks answered from memory ("unwatched"). bench/read_speed.sh runs it
// on the 100 MB file; by hand, pinned to one core:
//
//   KESTRUM_READ_FILE=<ifc> taskset -c 0 watched_file_bench
//
// The library has no switch for the watch, and its readers must never run without it, so the
// benchmark takes the watch's system call away from the outside: this program defines fstat(),
// which the parsing library's calls bind to ahead of the C library's. While a benchmark loads
// unwatched, each descriptor's first fstat() goes to the system and later ones give that first
// answer again; everything else the watch does (the comparison) still runs. Every other time, and
// in every benchmark's open, fstat() is the system's. The open is not timed; the model is opened
// anew for every run, so that every load reads its text.
//
// Each benchmark reports loads_s, the CPU seconds (user and system) of loading every instance,
// instances, fstat_calls, the number of fstat() calls made during the loads (one per page read;
// unwatched, as many are answered from memory), and loads_checked_more_than_once, the loads that
// read more than one page and so looked at the file more than once; watched, also fstat_s, the
// elapsed seconds spent in those calls, which a busy machine disturbs less than the difference of
// two runs.

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"

#include <benchmark/benchmark.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <vector>

namespace {

// How fstat() answers: from the system, uncounted (outside the timed loads), from the system,
// counted, or from memory, counted. What it answered each descriptor first, and how often it was
// called, are kept for the last two; the benchmark runs on one thread.
enum class fstat_answers { uncounted, counted, from_memory };
fstat_answers answers = fstat_answers::uncounted;
std::map<int, struct stat> first_answers;
long fstat_calls = 0;
// The elapsed time spent in the system's fstat(), counted.
double fstat_s = 0;

double elapsed_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

int system_fstat(int descriptor, struct stat* status) {
    using fstat_function = int (*)(int, struct stat*);
    static const auto next = reinterpret_cast<fstat_function>(::dlsym(RTLD_NEXT, "fstat"));
    return next(descriptor, status);
}

} // namespace

extern "C" int fstat(int descriptor, struct stat* status) noexcept {
    if (answers == fstat_answers::uncounted) {
        return system_fstat(descriptor, status);
    }
    ++fstat_calls;
    if (answers == fstat_answers::counted) {
        const double start = elapsed_seconds();
        const int result = system_fstat(descriptor, status);
        fstat_s += elapsed_seconds() - start;
        return result;
    }
    auto found = first_answers.find(descriptor);
    if (found == first_answers.end()) {
        struct stat first {};
        if (const int result = system_fstat(descriptor, &first); result != 0) {
            return result;
        }
        found = first_answers.emplace(descriptor, first).first;
    }
    *status = found->second;
    return 0;
}

namespace {

double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::unique_ptr<kestrum::file> open_lazily(const char* path, kestrum::logger& log) {
    auto model = std::make_unique<kestrum::file>(kestrum::uninitialized_tag{}, log);
    model->lazy_indexing = true;
    model->initialize(path, kestrum::filetype::spf, true);
    return model;
}

void random_loads(benchmark::State& state, bool watched) {
    const char* path = std::getenv("KESTRUM_READ_FILE");
    if (path == nullptr) {
        state.SkipWithError("set KESTRUM_READ_FILE to a STEP file (bench/read_speed.sh does)");
        return;
    }
    kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    double loads_s = 0;
    std::size_t instances = 0;
    long loads_checked_more_than_once = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kestrum::logger log;
        log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        const std::unique_ptr<kestrum::file> model = open_lazily(path, log);
        if (model->status != 0 || !model->lazy_indexing) {
            state.SkipWithError("the file did not open lazily and cleanly");
            return;
        }
        std::vector<int> ids;
        for (auto it = model->id_view.begin(); !(it == model->id_view.end()); ++it) {
            ids.push_back(static_cast<int>((*it).first));
        }
        // The same order in every run, and pages far apart one load after the other.
        std::sort(ids.begin(), ids.end());
        std::shuffle(ids.begin(), ids.end(), std::mt19937(65));
        instances = ids.size();
        first_answers.clear();
        fstat_calls = 0;
        fstat_s = 0;
        loads_checked_more_than_once = 0;
        answers = watched ? fstat_answers::counted : fstat_answers::from_memory;
        state.ResumeTiming();
        const double start = cpu_seconds();
        for (const int id : ids) {
            const long calls_before = fstat_calls;
            // Reading an attribute loads the instance.
            benchmark::DoNotOptimize(model->instance_by_id(id).get_attribute_value(0));
            loads_checked_more_than_once += fstat_calls - calls_before > 1;
        }
        loads_s += cpu_seconds() - start;
        state.PauseTiming();
        answers = fstat_answers::uncounted;
        if (!model->check_file_unchanged() || log.max_severity() >= kestrum::logger::error) {
            state.SkipWithError("the loads did not all succeed");
            return;
        }
        state.ResumeTiming();
    }
    state.counters["loads_s"] = loads_s / static_cast<double>(state.iterations());
    state.counters["instances"] = static_cast<double>(instances);
    state.counters["fstat_calls"] = static_cast<double>(fstat_calls);
    state.counters["fstat_s"] = fstat_s;
    state.counters["loads_checked_more_than_once"] = static_cast<double>(loads_checked_more_than_once);
}

void watched(benchmark::State& state) { random_loads(state, true); }
void unwatched(benchmark::State& state) { random_loads(state, false); }

BENCHMARK(watched)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(unwatched)->Unit(benchmark::kSecond)->Iterations(1);

} // namespace
