// Streaming every instance of a file, and the lazy index scan of the same file, in MB/s, with the
// peak resident memory of the process after each run.
//
// The input file is named by the environment variable KESTRUM_BENCH_IFC; write one with
//   python3 <shared>/tools/gen_ifc.py --mb 400 /tmp/bench.ifc
// and run  KESTRUM_BENCH_IFC=/tmp/bench.ifc instance_streamer_bench
// The file's schema plug-in must be in the build's library directory.

#include "kestrum/file.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/spf_header.h"
#include "kestrum/storage.h"
#include "text/watched_file.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

const char* input_path(benchmark::State& state) {
    const char* path = std::getenv("KESTRUM_BENCH_IFC");
    if (path == nullptr) {
        state.SkipWithError("set KESTRUM_BENCH_IFC to an IFC file (write one with gen_ifc.py)");
    }
    kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    return path;
}

void report(benchmark::State& state, const char* path) {
    const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

template <typename Reader>
void stream(benchmark::State& state, Reader& reader) {
    kestrum::logger log;
    kestrum::instance_streamer<Reader> streamer(&reader, nullptr, log);
    streamer.yield_header_instances(false);
    streamer.resolve_references_in_place(true);
    std::size_t instances = 0;
    while (auto instance = streamer.read_instance()) {
        ++instances;
    }
    if (streamer.status() != 0) {
        state.SkipWithError("the file did not stream to its end");
    }
    state.counters["instances"] = static_cast<double>(instances);
    benchmark::DoNotOptimize(instances);
}

// Every instance parsed and dropped: the records are not kept, only the inverse records and
// typed values the streamer gathers.
void stream_whole_buffer(benchmark::State& state) {
    const char* path = input_path(state);
    if (path == nullptr) {
        return;
    }
    for (auto _ : state) {
        kestrum::file_reader<kestrum::full_buffer_impl> reader(path);
        stream(state, reader);
    }
    report(state, path);
}

void stream_paged(benchmark::State& state) {
    const char* path = input_path(state);
    if (path == nullptr) {
        return;
    }
    for (auto _ : state) {
        kestrum::file_reader<kestrum::paged_file_impl> reader(path, 65536, 64);
        stream(state, reader);
    }
    report(state, path);
}

void lazy_index_scan(benchmark::State& state) {
    const char* path = input_path(state);
    if (path == nullptr) {
        return;
    }
    for (auto _ : state) {
        kestrum::logger log;
        kestrum::file model(kestrum::uninitialized_tag{}, log);
        auto& storage = model.storage.emplace<kestrum::impl::in_memory_file_storage>(&model, log);
        model.header = std::make_unique<kestrum::spf_header>(&model, &log);
        const kestrum::schema_definition* schema = nullptr;
        unsigned max_id = 0;
        if (!storage.index_lazily(std::make_shared<kestrum::impl::watched_file>(path), schema, max_id, {})) {
            state.SkipWithError("the file could not be indexed lazily");
        }
        state.counters["instances"] = static_cast<double>(storage.by_id.size());
    }
    report(state, path);
}

BENCHMARK(stream_whole_buffer)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(stream_paged)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(lazy_index_scan)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
