// A model in a key-value store against the same model in memory. The file is converted into a new
// store once (the import, timed with its closing), then both models answer the same queries:
// instances by id (in the store first on a freshly opened store, then from its cache), by GlobalId,
// by type, inverse queries and a full STEP write. Argument 0 runs a query in memory, 1 in the store.
//
//   KESTRUM_STORE_BENCH_FILE=<ifc> rocks_db_file_storage_bench
//
// bench/store_speed.sh writes a file with ../shared/tools/gen_ifc.py and runs this.

#include "../examples/store_conversion.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct setting {
    std::ostringstream messages;
    kestrum::logger log;
    std::unique_ptr<kestrum::file> memory;
    fs::path store_path;
    std::vector<int> ids;
    std::vector<std::string> guids;
    double file_mb = 0;

    setting() {
        log.set_output(nullptr, &messages);
        kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
        const char* path = std::getenv("KESTRUM_STORE_BENCH_FILE");
        if (path == nullptr) {
            return;
        }
        file_mb = static_cast<double>(fs::file_size(path)) / 1e6;
        memory = std::make_unique<kestrum::file>(path, kestrum::filetype::spf, true, log);
        store_path = fs::temp_directory_path() / ("kestrum-store-bench-" + std::to_string(::getpid()));
        // Every 97th instance is probed, so the probes spread over the whole id range.
        std::size_t n = 0;
        for (auto it = memory->id_view.begin(); !(it == memory->id_view.end()); ++it, ++n) {
            if (n % 97 == 0) {
                const express::base instance = (*it).second;
                ids.push_back(static_cast<int>(instance.id()));
                if (instance.declaration()->is(*memory->schema()->declaration_by_name("IfcRoot"))) {
                    guids.push_back(instance.get_attribute_value(0));
                }
            }
        }
    }
    ~setting() {
        std::error_code ignored;
        fs::remove_all(store_path, ignored);
    }

    bool ready(benchmark::State& state) const {
        if (!memory) {
            state.SkipWithError("set KESTRUM_STORE_BENCH_FILE to an IFC file");
            return false;
        }
        if (!fs::exists(store_path)) {
            state.SkipWithError("run the import first");
            return false;
        }
        return true;
    }

    std::unique_ptr<kestrum::file> open_store() {
        return std::make_unique<kestrum::file>(store_path.string(), kestrum::filetype::rocksdb, true, log);
    }
};

setting& shared() {
    static setting instance;
    return instance;
}

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

std::uintmax_t directory_bytes(const fs::path& directory) {
    std::uintmax_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) {
            total += entry.file_size();
        }
    }
    return total;
}

void BM_import(benchmark::State& state) {
    setting& s = shared();
    if (!s.memory) {
        state.SkipWithError("set KESTRUM_STORE_BENCH_FILE to an IFC file");
        return;
    }
    for (auto _ : state) {
        fs::remove_all(s.store_path);
        const auto start = clock_type::now();
        auto store = std::make_unique<kestrum::file>(s.memory->schema(), kestrum::filetype::rocksdb,
                                                     s.store_path.string(), s.log);
        kestrum_examples::model_copier(*s.memory, *store).copy();
        // Closing flushes and compacts the store.
        const auto closing = clock_type::now();
        store.reset();
        const double close_s = seconds_since(closing);
        const double total_s = seconds_since(start);
        state.counters["MB/s"] = s.file_mb / total_s;
        state.counters["file_MB"] = s.file_mb;
        state.counters["store_MB"] = static_cast<double>(directory_bytes(s.store_path)) / 1e6;
        state.counters["close_s"] = close_s;
    }
}
BENCHMARK(BM_import)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_reopen(benchmark::State& state) {
    setting& s = shared();
    if (!s.ready(state)) {
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(s.open_store()->status);
    }
}
BENCHMARK(BM_reopen)->Unit(benchmark::kMillisecond);

// Runs `query` on the model of the argument; with `cold`, on a store opened anew before each run
// (not timed), whose cache is empty.
template <typename Query>
void on_model(benchmark::State& state, Query query, bool cold = false) {
    setting& s = shared();
    if (!s.ready(state)) {
        return;
    }
    std::unique_ptr<kestrum::file> store = state.range(0) == 1 ? s.open_store() : nullptr;
    for (auto _ : state) {
        if (cold && store) {
            state.PauseTiming();
            store = s.open_store();
            state.ResumeTiming();
        }
        query(store ? *store : *s.memory, s);
    }
}

void by_id(benchmark::State& state, bool cold) {
    on_model(
        state,
        [](kestrum::file& f, setting& s) {
            for (const int id : s.ids) {
                benchmark::DoNotOptimize(f.instance_by_id(id).declaration());
            }
        },
        cold);
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(shared().ids.size()));
}
void BM_instance_by_id_cold(benchmark::State& state) { by_id(state, true); }
void BM_instance_by_id_cached(benchmark::State& state) { by_id(state, false); }
BENCHMARK(BM_instance_by_id_cold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_instance_by_id_cached)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_instance_by_guid(benchmark::State& state) {
    on_model(state, [](kestrum::file& f, setting& s) {
        for (const std::string& guid : s.guids) {
            benchmark::DoNotOptimize(f.instance_by_guid(guid).id());
        }
    });
}
BENCHMARK(BM_instance_by_guid)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_instances_by_type(benchmark::State& state) {
    on_model(state, [](kestrum::file& f, setting&) {
        for (const char* type : {"IfcWall", "IfcPropertySet", "IfcCartesianPoint"}) {
            benchmark::DoNotOptimize(f.instances_by_type(type).size());
        }
    });
}
BENCHMARK(BM_instances_by_type)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_get_inverse(benchmark::State& state) {
    on_model(state, [](kestrum::file& f, setting& s) {
        for (const int id : s.ids) {
            benchmark::DoNotOptimize(f.get_inverse(id, nullptr, -1).size());
        }
    });
}
BENCHMARK(BM_get_inverse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_step_write(benchmark::State& state) {
    on_model(state, [](kestrum::file& f, setting&) {
        std::ostringstream out;
        out << f;
        benchmark::DoNotOptimize(out.str().size());
    });
}
BENCHMARK(BM_step_write)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
