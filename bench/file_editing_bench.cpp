// Editing a large model held in memory: removing a tenth of its instances in one batch, and
// reading every inverse of every instance. The model is the STEP file named by the environment
// variable KESTRUM_EDITING_BENCH_FILE (for example one written by gen_ifc.py --mb 100); without it
// the benchmarks are skipped.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/storage.h"

namespace {

// Null when the variable is unset. Both benchmarks test for that before they call open_model,
// which passes the path on unchecked.
const char* model_path() { return std::getenv("KESTRUM_EDITING_BENCH_FILE"); }

// Returns null when the file reports a non-zero status, so callers must test the result. The log
// is the caller's and has to outlive the model.
std::unique_ptr<kestrum::file> open_model(kestrum::logger& log) {
    kestrum::plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    auto f = std::make_unique<kestrum::file>(model_path(), kestrum::filetype::spf, true, log);
    if (f->status != 0) {
        return nullptr;
    }
    return f;
}

// Sorting makes the choice of instances and the order of visits independent of the order in which
// by_id iterates. std::get throws if the model uses another kind of storage.
std::vector<unsigned> sorted_ids(kestrum::file& f) {
    std::vector<unsigned> ids;
    for (const auto& [id, record] : std::get<kestrum::impl::in_memory_file_storage>(f.storage).by_id) {
        ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

void remove_a_tenth_in_one_batch(benchmark::State& state) {
    if (!model_path()) {
        state.SkipWithError("KESTRUM_EDITING_BENCH_FILE is not set");
        return;
    }
    kestrum::logger log;
    for (auto _ : state) {
        // Opening the model and listing its ids stay outside the measured time. The removal
        // changes the model, so each iteration needs a fresh one.
        state.PauseTiming();
        auto f = open_model(log);
        if (!f) {
            state.SkipWithError("the model cannot be read");
            return;
        }
        const std::vector<unsigned> ids = sorted_ids(*f);
        state.counters["instances"] = static_cast<double>(ids.size());
        state.ResumeTiming();
        f->batch_mode = true;
        // Every tenth position in the sorted list, starting with the first: 25 ids give positions
        // 0, 10 and 20, so three removals. The ids were copied beforehand, so removing instances
        // does not disturb this loop.
        for (std::size_t i = 0; i < ids.size(); i += 10) {
            f->remove_entity(f->instance_by_id(static_cast<int>(ids[i])));
        }
        // Timed together with the removals, so work that batch mode puts off until here is
        // counted.
        f->unbatch();
        // Freeing the model is not measured. The timer must run again before the loop goes round.
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(remove_a_tenth_in_one_batch)->Unit(benchmark::kMillisecond)->Iterations(1);

void read_every_inverse(benchmark::State& state) {
    if (!model_path()) {
        state.SkipWithError("KESTRUM_EDITING_BENCH_FILE is not set");
        return;
    }
    kestrum::logger log;
    auto f = open_model(log);
    if (!f) {
        state.SkipWithError("the model cannot be read");
        return;
    }
    const std::vector<unsigned> ids = sorted_ids(*f);
    std::size_t references = 0;
    for (auto _ : state) {
        // Starts again on each pass, so the counter describes one pass and not the sum of three.
        references = 0;
        for (unsigned id : ids) {
            const std::vector<express::base> referencing = f->instances_by_reference(static_cast<int>(id));
            const std::vector<int> positions = f->get_inverse_indices_by_id(static_cast<int>(id));
            references += referencing.size() + positions.size();
            benchmark::DoNotOptimize(referencing.data());
        }
    }
    state.counters["instances"] = static_cast<double>(ids.size());
    // Each reference is counted through both queries, hence the half: 4 instances and 4 positions
    // make 4 references.
    state.counters["references"] = static_cast<double>(references / 2);
}
BENCHMARK(read_every_inverse)->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace
