// A model in a key-value store against the same model in memory. The file is converted into a new
// store once (the import, timed with its closing), then both models answer the same queries:
// instances by id, by type and inverse queries (in the store first on a freshly opened store, then
// from its cache), by GlobalId, every instance's text read on several threads, and a full STEP
// write. Argument 0 runs a query in memory, 1 in the store.
//
//   KESTRUM_STORE_BENCH_FILE=<ifc> rocks_db_file_storage_bench
//
// KESTRUM_STORE_BENCH_STORE names the store's directory; it is then kept, so that one process can
// import (pinned to one core) and another query. Without it the store lives in a temporary
// directory removed at the end. The model in memory is read only by the benchmarks that use it, so
// a process that runs nothing but the store's STEP write shows that write's peak resident memory.
// KESTRUM_STORE_BENCH_THREADS lists the thread counts of the text reads (default "1 8").
// bench/store_speed.sh writes a file with ../shared/tools/gen_ifc.py and runs this.

#include "../programs/store_conversion.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

struct setting {
    std::ostringstream messages;
    kestrum::logger log;
    std::string input;
    fs::path store_path;
    bool keep_store = false;
    double file_mb = 0;

    setting() {
        log.set_output(nullptr, &messages);
        kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
        if (const char* path = std::getenv("KESTRUM_STORE_BENCH_FILE")) {
            input = path;
            file_mb = static_cast<double>(fs::file_size(input)) / 1e6;
        }
        if (const char* path = std::getenv("KESTRUM_STORE_BENCH_STORE")) {
            store_path = path;
            keep_store = true;
        } else {
            store_path = fs::temp_directory_path() / ("kestrum-store-bench-" + std::to_string(::getpid()));
        }
    }
    ~setting() {
        if (!keep_store) {
            std::error_code ignored;
            fs::remove_all(store_path, ignored);
        }
    }

    // The model read in full in memory, with every instance's id and every 97th instance probed
    // (so the probes spread over the whole id range), read on first use.
    kestrum::file& memory() {
        if (!memory_) {
            memory_ = std::make_unique<kestrum::file>(input, kestrum::filetype::spf, true, log);
            std::size_t n = 0;
            for (auto it = memory_->id_view.begin(); !(it == memory_->id_view.end()); ++it, ++n) {
                const express::base instance = (*it).second;
                all_ids_.push_back(static_cast<int>(instance.id()));
                if (n % 97 == 0) {
                    ids_.push_back(static_cast<int>(instance.id()));
                    if (instance.declaration()->is(*memory_->schema()->declaration_by_name("IfcRoot"))) {
                        guids_.push_back(instance.get_attribute_value(0));
                    }
                }
            }
        }
        return *memory_;
    }
    const std::vector<int>& ids() {
        memory();
        return ids_;
    }
    const std::vector<int>& all_ids() {
        memory();
        return all_ids_;
    }
    const std::vector<std::string>& guids() {
        memory();
        return guids_;
    }

    bool has_input(benchmark::State& state) const {
        if (input.empty()) {
            state.SkipWithError("set KESTRUM_STORE_BENCH_FILE to an IFC file");
            return false;
        }
        return true;
    }

    bool ready(benchmark::State& state) const {
        if (!has_input(state)) {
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

private:
    std::unique_ptr<kestrum::file> memory_;
    std::vector<int> ids_;
    std::vector<int> all_ids_;
    std::vector<std::string> guids_;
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

// The process's peak resident set so far, in MiB (getrusage gives KiB), as every memory figure.
double peak_resident_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024;
}

// The CPU seconds (user and system) of every thread of the process so far.
double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Counts what is written to it and keeps none of it, so that a write's memory is its own.
class counting_buffer : public std::streambuf {
public:
    std::size_t count() const { return count_; }

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            ++count_;
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count_ += static_cast<std::size_t>(n);
        return n;
    }

private:
    std::size_t count_ = 0;
};

void BM_import(benchmark::State& state) {
    setting& s = shared();
    if (!s.has_input(state)) {
        return;
    }
    kestrum::file& memory = s.memory();
    for (auto _ : state) {
        fs::remove_all(s.store_path);
        const auto start = clock_type::now();
        auto store = std::make_unique<kestrum::file>(memory.schema(), kestrum::filetype::rocksdb,
                                                     s.store_path.string(), s.log);
        kestrum_programs::model_copier(memory, *store).copy();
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

// Runs `query` on the model of the argument. With `cold`, on a store opened anew before each run
// (not timed), whose cache is empty: the first use. Otherwise the query runs once untimed first,
// so that the store answers from the records it has cached.
template <typename Query>
void on_model(benchmark::State& state, Query query, bool cold) {
    setting& s = shared();
    if (!s.ready(state)) {
        return;
    }
    s.memory();
    std::unique_ptr<kestrum::file> store = state.range(0) == 1 ? s.open_store() : nullptr;
    if (!cold) {
        query(store ? *store : s.memory(), s);
    }
    for (auto _ : state) {
        if (cold && store) {
            state.PauseTiming();
            store = s.open_store();
            state.ResumeTiming();
        }
        query(store ? *store : s.memory(), s);
    }
}

void by_id(benchmark::State& state, bool cold) {
    on_model(
        state,
        [](kestrum::file& f, setting& s) {
            for (const int id : s.ids()) {
                benchmark::DoNotOptimize(f.instance_by_id(id).declaration());
            }
        },
        cold);
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(shared().ids().size()));
}
void BM_instance_by_id_cold(benchmark::State& state) { by_id(state, true); }
void BM_instance_by_id_cached(benchmark::State& state) { by_id(state, false); }
BENCHMARK(BM_instance_by_id_cold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_instance_by_id_cached)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_instance_by_guid(benchmark::State& state) {
    on_model(
        state,
        [](kestrum::file& f, setting& s) {
            for (const std::string& guid : s.guids()) {
                benchmark::DoNotOptimize(f.instance_by_guid(guid).id());
            }
        },
        false);
}
BENCHMARK(BM_instance_by_guid)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void by_type(benchmark::State& state, bool cold) {
    on_model(
        state,
        [](kestrum::file& f, setting&) {
            for (const char* type : {"IfcWall", "IfcPropertySet", "IfcCartesianPoint"}) {
                benchmark::DoNotOptimize(f.instances_by_type(type).size());
            }
        },
        cold);
}
void BM_instances_by_type_cold(benchmark::State& state) { by_type(state, true); }
void BM_instances_by_type_cached(benchmark::State& state) { by_type(state, false); }
BENCHMARK(BM_instances_by_type_cold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_instances_by_type_cached)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void inverse(benchmark::State& state, bool cold) {
    on_model(
        state,
        [](kestrum::file& f, setting& s) {
            for (const int id : s.ids()) {
                benchmark::DoNotOptimize(f.get_inverse(id, nullptr, -1).size());
            }
        },
        cold);
}
void BM_get_inverse_cold(benchmark::State& state) { inverse(state, true); }
void BM_get_inverse_cached(benchmark::State& state) { inverse(state, false); }
BENCHMARK(BM_get_inverse_cold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_get_inverse_cached)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Every instance's text, the instances dealt out in turn to the threads; in the store on a freshly
// opened store each time (opening not timed). cpu_s is the CPU time of all the threads together:
// on a busy machine it tells work that runs in parallel (as much CPU time on N threads as on one)
// from work that waits or contends (more of it on N threads).
void BM_read_text(benchmark::State& state) {
    setting& s = shared();
    if (!s.ready(state)) {
        return;
    }
    const std::vector<int>& ids = s.all_ids();
    const auto threads = static_cast<std::size_t>(state.range(1));
    std::unique_ptr<kestrum::file> store;
    double cpu_s = 0;
    for (auto _ : state) {
        if (state.range(0) == 1) {
            state.PauseTiming();
            store = s.open_store();
            state.ResumeTiming();
        }
        kestrum::file& f = store ? *store : s.memory();
        const double cpu_start = process_cpu_seconds();
        std::vector<std::size_t> bytes(threads, 0);
        std::vector<std::thread> workers;
        for (std::size_t t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                counting_buffer buffer;
                std::ostream out(&buffer);
                for (std::size_t i = t; i < ids.size(); i += threads) {
                    f.instance_by_id(ids[i]).to_string(out, true);
                }
                bytes[t] = buffer.count();
            });
        }
        for (std::thread& worker : workers) {
            worker.join();
        }
        cpu_s += process_cpu_seconds() - cpu_start;
        benchmark::DoNotOptimize(bytes.data());
    }
    state.counters["cpu_s"] = cpu_s;
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(ids.size()));
}

void thread_counts(benchmark::internal::Benchmark* b) {
    const char* listed = std::getenv("KESTRUM_STORE_BENCH_THREADS");
    std::istringstream counts(listed != nullptr ? listed : "1 8");
    for (long long n = 0; counts >> n;) {
        if (n > 0) {
            b->Args({0, n})->Args({1, n});
        }
    }
}
BENCHMARK(BM_read_text)->Apply(thread_counts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Writes the whole model into a stream that keeps nothing. Run alone, in a process of its own,
// its peak resident memory is the write's (the store's) or the full read's and the write's (in
// memory).
void BM_step_write(benchmark::State& state) {
    setting& s = shared();
    if (!s.ready(state)) {
        return;
    }
    std::unique_ptr<kestrum::file> store = state.range(0) == 1 ? s.open_store() : nullptr;
    kestrum::file& f = store ? *store : s.memory();
    std::size_t bytes = 0;
    for (auto _ : state) {
        counting_buffer buffer;
        std::ostream out(&buffer);
        out << f;
        bytes = buffer.count();
    }
    state.counters["out_MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["peak_RSS_MiB"] = peak_resident_mib();
}
BENCHMARK(BM_step_write)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
