// The polyhedral test kernel's ear clipping on large faces: a circle of a million corners; a toothed
// outline (every second corner reflex) around a hole, which is bridged to the outline first; a star
// of a million corners whose reflex half lies deep inside, so that its ears are long and thin; a
// face with 100,000 small triangular holes; thousands of triangular holes meeting at one point; and
// thousands of copies of one hole.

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

// `count` thin triangles with a corner at the origin and two on a circle of radius 10, each over
// half its slice of the full turn, in a square of side 40.
std::vector<loop2> holes_meeting_at_one_point(std::size_t count) {
    std::vector<loop2> loops{{{-20, -20}, {20, -20}, {20, 20}, {-20, 20}}};
    loops.reserve(count + 1);
    for (std::size_t k = 0; k < count; ++k) {
        const double a = 2 * pi * static_cast<double>(k) / static_cast<double>(count);
        const double b = a + pi / static_cast<double>(count);
        loops.push_back({{0, 0}, {10 * std::cos(a), 10 * std::sin(a)}, {10 * std::cos(b), 10 * std::sin(b)}});
    }
    return loops;
}

void BM_ear_clip_holes_meeting_at_one_point(benchmark::State& state) {
    clip(state, holes_meeting_at_one_point(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_ear_clip_holes_meeting_at_one_point)->Arg(2000)->Arg(8000)->Arg(16000)->Unit(benchmark::kMillisecond);

// `count` copies of one triangle in a square of side 10.
void BM_ear_clip_repeated_holes(benchmark::State& state) {
    std::vector<loop2> loops{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}};
    loops.insert(loops.end(), static_cast<std::size_t>(state.range(0)), loop2{{2, 2}, {3, 6}, {5, 3}});
    clip(state, loops);
}
BENCHMARK(BM_ear_clip_repeated_holes)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

} // namespace
