/*
 * Measures the index that answers which instances refer to a given one: building it in bulk,
 * counting references per id and visiting their sources. All benchmarks draw on one generated list
 * of ten million references, made on first use and then shared. Loading copies the list into an
 * index and sorts it. The two lookup benchmarks each keep a loaded index of their own in a static,
 * because the library may call a benchmark function several times.
 */
#include "kestrum/inverse_index.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using kestrum::impl::inverse_index;
using kestrum::impl::inverse_record;

constexpr std::size_t model_records = 10'000'000;

// References as a large model has them: instances in file order, each pointing at a few
// instances anywhere in the model, a handful of entity types and attribute positions.
const std::vector<inverse_record>& model_references() {
    static const std::vector<inverse_record> references = [] {
        // Fixed seeds repeat the same sequence on every run, which keeps results comparable.
        std::mt19937 rng(42);
        const auto instances = static_cast<std::uint32_t>(model_records / 3);
        std::uniform_int_distribution<std::uint32_t> target(1, instances);
        std::vector<inverse_record> v;
        v.reserve(model_records);
        for (std::uint32_t referencing = 1; v.size() < model_records; ++referencing) {
            const auto type = static_cast<std::uint16_t>(referencing % 97);
            // Three references per instance until the list is full. 3,333,333 instances give
            // 9,999,999 records, so instance 3,333,334 supplies the last one alone.
            for (std::int16_t attribute = 0; attribute < 3 && v.size() < model_records; ++attribute) {
                v.push_back({target(rng), referencing, type, attribute});
            }
        }
        return v;
    }();
    return references;
}

void load(inverse_index& index) {
    const std::vector<inverse_record>& references = model_references();
    index.records.reserve(references.size());
    for (const inverse_record& r : references) {
        index.add(r.referenced_id, r.referencing_id, r.type_index, r.attribute_index);
    }
    index.sort();
}

void bulk_add_and_sort(benchmark::State& state) {
    // Builds the shared list now, so that the first timed iteration does not pay for it.
    model_references();
    for (auto _ : state) {
        inverse_index index;
        load(index);
        benchmark::DoNotOptimize(index.records.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * model_records));
}
BENCHMARK(bulk_add_and_sort)->Unit(benchmark::kMillisecond);

// Per-id lookups on a loaded model; the argument is the number of records added after loading,
// which wait in pending buckets.
void count_per_id(benchmark::State& state) {
    static inverse_index index;
    if (!index.sorted) {
        load(index);
    }
    // Comes before the additions: done after them, it would leave no records pending for the
    // lookups.
    index.compact();
    std::mt19937 rng(7);
    const auto instances = static_cast<std::uint32_t>(model_records / 3);
    std::uniform_int_distribution<std::uint32_t> id(1, instances);
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        // The targets come from the same range as the looked-up ids, so lookups can meet pending
        // records.
        index.add(id(rng), instances + 1, 0, 0);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(index.count(id(rng)));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(count_per_id)->Arg(0)->Arg(100'000);

void all_sources_per_id(benchmark::State& state) {
    static inverse_index index;
    if (!index.sorted) {
        load(index);
    }
    std::mt19937 rng(9);
    std::uniform_int_distribution<std::uint32_t> id(1, static_cast<std::uint32_t>(model_records / 3));
    // Summing the sources and handing over the total keeps the visits from being optimised away.
    std::uint64_t sum = 0;
    for (auto _ : state) {
        index.all_sources(id(rng), [&sum](unsigned source) {
            sum += source;
            return true;
        });
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(all_sources_per_id);

} // namespace
