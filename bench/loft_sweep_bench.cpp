// Throughput of the kernel-free polyhedra: thin swept disks along short polylines (as reinforcing
// bars come) and lofts through many polygonal sections, in triangles per second.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "kestrum/profile_helpers.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy.h"

namespace {

using namespace kestrum::geom;
using namespace kestrum::geom::taxonomy;

constexpr double two_pi = 6.283185307179586;

// A loop through the points, closed back to the first one when asked.
std::shared_ptr<loop> polyline(const std::vector<Eigen::Vector3d>& corners, bool closed) {
    std::vector<std::shared_ptr<point3>> points;
    for (const auto& c : corners) {
        points.push_back(make<point3>(c));
    }
    if (closed) {
        points.push_back(points.front());
    }
    return polygon_from_points(points, true);
}

std::shared_ptr<sweep_along_curve> thin_bar() {
    auto rim = make<edge>();
    auto c = make<circle>();
    c->radius = 0.01;
    rim->basis = c;
    rim->start = 0.0;
    rim->end = two_pi;
    auto boundary = make<loop>();
    boundary->children.push_back(rim);
    auto profile = make<face>();
    profile->children.push_back(boundary);
    // Twenty points on a rising spiral.
    std::vector<Eigen::Vector3d> path;
    for (int i = 0; i < 20; ++i) {
        const double a = 0.3 * i;
        path.emplace_back(std::cos(a), std::sin(a), 0.05 * i);
    }
    auto bar = make<sweep_along_curve>();
    bar->basis = profile;
    bar->curve = polyline(path, false);
    return bar;
}

// A hundred 32-gons along z, each turned and scaled a little against the one before.
std::shared_ptr<loft> many_sections() {
    auto result = make<loft>();
    for (int i = 0; i < 100; ++i) {
        std::vector<Eigen::Vector3d> corners;
        const double radius = 1.0 + 0.2 * std::sin(0.1 * i);
        for (int j = 0; j < 32; ++j) {
            const double a = two_pi * j / 32 + 0.01 * i;
            corners.emplace_back(radius * std::cos(a), radius * std::sin(a), 0.1 * i);
        }
        auto section = make<face>();
        section->children.push_back(polyline(corners, true));
        result->children.push_back(section);
    }
    return result;
}

void swept_disks(benchmark::State& state) {
    const auto bar = thin_bar();
    const settings s;
    double triangles = 0;
    for (auto _ : state) {
        const auto tube = bar->to_polyhedron(s);
        triangles += static_cast<double>(tube->children.size());
        benchmark::DoNotOptimize(tube);
    }
    state.counters["triangles"] = benchmark::Counter(triangles, benchmark::Counter::kIsRate);
}
BENCHMARK(swept_disks);

void loft_of_hundred_sections(benchmark::State& state) {
    const auto l = many_sections();
    double triangles = 0;
    for (auto _ : state) {
        const auto s = l->to_polyhedron();
        triangles += static_cast<double>(s->children.size());
        benchmark::DoNotOptimize(s);
    }
    state.counters["triangles"] = benchmark::Counter(triangles, benchmark::Counter::kIsRate);
}
BENCHMARK(loft_of_hundred_sections);

} // namespace
