// Hashing and comparing large item trees: what a kernel's result cache pays for a key.

#include <benchmark/benchmark.h>

#include <memory>

#include "kestrum/taxonomy.h"

namespace {

using namespace kestrum::geom::taxonomy;

std::shared_ptr<collection> boxes(int n) {
    auto c = make<collection>();
    for (int i = 0; i < n; ++i) {
        c->children.push_back(kestrum::geom::create_box(i, 0, 0, 1, 2, 3));
    }
    return c;
}

// The first hash walks the whole tree: 10,000 boxes of 91 items each.
void first_hash_of_10000_boxes(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto c = boxes(10000);
        state.ResumeTiming();
        benchmark::DoNotOptimize(c->hash());
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(first_hash_of_10000_boxes)->Unit(benchmark::kMillisecond);

// A second hash reads the memo: no traversal.
void second_hash_of_10000_boxes(benchmark::State& state) {
    const auto c = boxes(10000);
    c->hash();
    for (auto _ : state) {
        benchmark::DoNotOptimize(c->hash());
    }
}
BENCHMARK(second_hash_of_10000_boxes);

// Two trees built separately are equal only after a full structural walk.
void equality_of_two_separately_built_collections(benchmark::State& state) {
    const auto a = boxes(10000);
    const auto b = boxes(10000);
    const equal_functor equal;
    for (auto _ : state) {
        benchmark::DoNotOptimize(equal(a, b));
    }
}
BENCHMARK(equality_of_two_separately_built_collections)->Unit(benchmark::kMillisecond);

} // namespace
