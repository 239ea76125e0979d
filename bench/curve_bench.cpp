// Throughput of the kernel-free curve constructions: circle polygons at the default deflection,
// adaptive sampling of a quarter circle, and rational B-spline evaluation.

#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kestrum/deflection_samples.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy.h"

namespace {

using namespace kestrum::geom;
using namespace kestrum::geom::taxonomy;

void circle_polygons(benchmark::State& state) {
    const settings s;
    auto c = make<circle>();
    c->radius = 1.0;
    constexpr double infinity = std::numeric_limits<double>::infinity();
    for (auto _ : state) {
        benchmark::DoNotOptimize(c->to_polygon(s, -infinity, infinity, 0));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(circle_polygons);

// Samples the unit circle over 0 to acos(0), which is pi/2, a quarter turn. Each sample is a
// section holding one point.
void quarter_circle_samples(benchmark::State& state) {
    const std::function<sampled_section(double)> fn = [](double u) {
        const Eigen::Vector3d p(std::cos(u), std::sin(u), 0.0);
        return sampled_section{p, {{p}}};
    };
    std::size_t samples = 0;
    for (auto _ : state) {
        const auto result = deflection_samples({0.0, std::acos(0.0)}, fn, 0.001, 0.5, 1e-5);
        samples += result.size();
        benchmark::DoNotOptimize(result.data());
    }
    // The items are the samples returned, summed over all iterations, so the rate is samples per
    // second and not calls per second.
    state.SetItemsProcessed(static_cast<std::int64_t>(samples));
}
BENCHMARK(quarter_circle_samples);

void bspline_evaluations(benchmark::State& state) {
    auto c = make<bspline_curve>();
    c->degree = 3;
    for (int i = 0; i < 8; ++i) {
        c->control_points.push_back(make<point3>(i, std::sin(i), 0.0));
    }
    // One weight per control point. Weights that are not all equal make the curve rational.
    c->weights = std::vector<double>{1, 0.9, 0.8, 1, 1.2, 1, 0.9, 1};
    // Knots and multiplicities pair up by position. The multiplicities must add up to control
    // points + degree + 1: 4+1+1+1+1+4 = 12 = 8+3+1. Changing the degree or the number of points
    // means changing these too.
    c->knots = {0, 1, 2, 3, 4, 5};
    c->multiplicities = {4, 1, 1, 1, 1, 4};
    int step = 0;
    for (auto _ : state) {
        // Parameters sweep the knot range 0 ... 5 in steps of 0.001.
        benchmark::DoNotOptimize(c->evaluate(1, step * 0.001));
        // Step 5000 is still evaluated, at the end knot 5, before the sweep restarts.
        step = step == 5000 ? 0 : step + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(bspline_evaluations);

} // namespace
