// The polyhedral test kernel's ear clipping on faces of a million corners: a circle, and a toothed
// outline (every second corner reflex) around a hole, which is bridged to the outline first.

#include "polyhedral/ear_clipping.h"

#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

namespace {

using kestrum::geom::polyhedral::ear_clip;
using loop2 = std::vector<Eigen::Vector2d>;

constexpr double pi = 3.141592653589793;
constexpr std::size_t corners = 1000000;

// `count` corners around the origin, counter-clockwise, the even ones at radius `even` and the odd
// ones at `odd`.
loop2 ring_of(std::size_t count, double even, double odd) {
    loop2 out;
    out.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const double angle = 2 * pi * static_cast<double>(k) / static_cast<double>(count);
        const double radius = k % 2 == 0 ? even : odd;
        out.emplace_back(radius * std::cos(angle), radius * std::sin(angle));
    }
    return out;
}

void clip(benchmark::State& state, const std::vector<loop2>& loops) {
    std::size_t points = 0;
    for (const auto& l : loops) {
        points += l.size();
    }
    for (auto _ : state) {
        const auto triangles = ear_clip(loops);
        benchmark::DoNotOptimize(triangles.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(points));
}

void BM_ear_clip_circle(benchmark::State& state) { clip(state, {ring_of(corners, 100.0, 100.0)}); }
BENCHMARK(BM_ear_clip_circle)->Unit(benchmark::kMillisecond);

void BM_ear_clip_toothed_with_hole(benchmark::State& state) {
    clip(state, {ring_of(corners, 100.0, 99.999), ring_of(64, 50.0, 50.0)});
}
BENCHMARK(BM_ear_clip_toothed_with_hole)->Unit(benchmark::kMillisecond);

} // namespace
