// Conversion of a generated file through the stand-in IFC mapping and the polyhedral kernel on 1, 2,
// 4 and 8 threads: elements per second of elapsed time. The model is read once, in full, before
// anything is timed; each iteration builds an iterator on it, converts every record and takes every
// element, as a host does, and frees them. bench/conversion_speed.sh turns the figures into
// speed-ups over one thread.
//
// The file comes from KESTRUM_CONVERSION_BENCH_FILE (conversion_speed.sh writes a 100 MB one with
// ../shared/tools/gen_ifc.py).

#include "kestrum/element.h"
#include "kestrum/file.h"
#include "kestrum/iterator.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/settings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

std::size_t convert(kestrum::file& file, int threads, bool& errors) {
    kestrum::logger log;
    log.set_output(static_cast<std::wostream*>(nullptr), static_cast<std::wostream*>(nullptr));
    kestrum::geom::iterator it(&file, kestrum::geom::settings(), "polyhedral", threads, log);
    std::size_t elements = 0;
    if (it.initialize()) {
        do {
            benchmark::DoNotOptimize(it.get());
            ++elements;
        } while (!it.next().expired());
    }
    errors = it.had_error() || log.max_severity() >= kestrum::logger::error;
    return elements;
}

kestrum::file& model() {
    static const auto opened = [] {
        const char* path = std::getenv("KESTRUM_CONVERSION_BENCH_FILE");
        if (!path) {
            throw std::runtime_error("set KESTRUM_CONVERSION_BENCH_FILE to the file to convert");
        }
        kestrum::plugin::set_search_paths({std::string(KESTRUM_TEST_PLUGIN_DIR) + "/standin", KESTRUM_LIBRARY_DIR});
        // Kernels report on the process-wide logger; nothing of it is wanted here.
        kestrum::logger::root().set_output(static_cast<std::wostream*>(nullptr), static_cast<std::wostream*>(nullptr));
        static kestrum::logger log;
        auto f = std::make_unique<kestrum::file>(path, kestrum::filetype::spf, true, log);
        if (f->status != 0) {
            throw std::runtime_error(std::string("cannot read ") + path);
        }
        // A first conversion does what happens once per model and process: the plug-ins load and
        // the inverse index is sorted.
        bool errors = false;
        convert(*f, 2, errors);
        return f;
    }();
    return *opened;
}

// Converts the whole model on as many threads as the argument says; counts every element taken.
void BM_convert(benchmark::State& state) {
    kestrum::file& file = model();
    const int threads = static_cast<int>(state.range(0));
    std::size_t elements = 0;
    bool errors = false;
    double cpu_seconds = 0;
    for (auto _ : state) {
        const std::clock_t cpu_start = std::clock();
        elements = convert(file, threads, errors);
        cpu_seconds += static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    }
    if (errors) {
        state.SkipWithError("the conversion logged errors");
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(elements));
    state.counters["elements"] = static_cast<double>(elements);
    // CPU time of the whole process (every worker) per iteration.
    state.counters["process_cpu_s"] = cpu_seconds / static_cast<double>(state.iterations());
}
BENCHMARK(BM_convert)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace
