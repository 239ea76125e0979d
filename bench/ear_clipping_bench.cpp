// The polyhedral test kernel's ear clipping on large faces: a circle of a million corners; a toothed
// outline (every second corner reflex) around a hole, which is bridged to the outline first; a star
// of a million corners whose reflex half lies deep inside, so that its ears are long and thin; and a
// face with 100,000 small triangular holes.

#include "polyhedral/ear_clipping.h"

#include <Eigen/Core>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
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

// A `columns` by `rows` square of unit cells, each holding a small triangle turned by an angle of
// its own.
std::vector<loop2> holed_square(std::size_t columns, std::size_t rows) {
    const auto width = static_cast<double>(columns);
    const auto height = static_cast<double>(rows);
    std::vector<loop2> loops{{{0, 0}, {width, 0}, {width, height}, {0, height}}};
    loops.reserve(columns * rows + 1);
    std::uint64_t state = 12345;
    for (std::size_t i = 0; i < columns; ++i) {
        for (std::size_t j = 0; j < rows; ++j) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            const double turn = 2 * pi * static_cast<double>(state >> 11) / 9007199254740992.0;
            const Eigen::Vector2d centre(static_cast<double>(i) + 0.5, static_cast<double>(j) + 0.5);
            loop2 hole;
            for (int k = 0; k < 3; ++k) {
                const double angle = turn + 2 * pi * k / 3;
                hole.push_back(centre + 0.3 * Eigen::Vector2d(std::cos(angle), std::sin(angle)));
            }
            loops.push_back(std::move(hole));
        }
    }
    return loops;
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

void BM_ear_clip_star(benchmark::State& state) { clip(state, {ring_of(corners, 100.0, 50.0)}); }
BENCHMARK(BM_ear_clip_star)->Unit(benchmark::kMillisecond);

void BM_ear_clip_holes(benchmark::State& state) {
    clip(state, holed_square(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1))));
}
BENCHMARK(BM_ear_clip_holes)->Args({100, 100})->Args({400, 250})->Unit(benchmark::kMillisecond);

} // namespace
