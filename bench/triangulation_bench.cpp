// The cost of filling a triangulation vertex by vertex, as kernels do, and of copying settings,
// which every kernel, converter, element and payload does.

#include "kestrum/settings.h"
#include "kestrum/triangulation.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

using namespace kestrum::geom;
using namespace kestrum::geom::settings_detail;

// A grid of 707 x 707 cells, two triangles each: about a million triangles whose corners are
// shared by up to six triangles, so welding keeps a sixth of the vertices added.
void add_grid(triangulation& t) {
    constexpr int cells = 707;
    for (int i = 0; i < cells; ++i) {
        for (int j = 0; j < cells; ++j) {
            const double x = i;
            const double y = j;
            for (const auto& [cx, cy] : {std::pair{x, y}, {x + 1, y}, {x + 1, y + 1}, {x, y}, {x + 1, y + 1}, {x, y + 1}}) {
                t.triangles.push_back(t.addVertex(0, 0, cx, cy, 0.0));
            }
        }
    }
}

void add_vertices(benchmark::State& state, bool weld) {
    settings s;
    s.get<WeldVertices>().value = weld;
    for (auto _ : state) {
        const std::unique_ptr<triangulation> t(triangulation::empty(s));
        add_grid(*t);
        benchmark::DoNotOptimize(t->verts.data());
    }
    state.SetItemsProcessed(state.iterations() * 707 * 707 * 2);
}

void BM_addVertex_welded(benchmark::State& state) { add_vertices(state, true); }
void BM_addVertex_unwelded(benchmark::State& state) { add_vertices(state, false); }
BENCHMARK(BM_addVertex_welded)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_addVertex_unwelded)->Unit(benchmark::kMillisecond);

void copy_settings(benchmark::State& state, const settings& s) {
    for (auto _ : state) {
        settings copy(s);
        benchmark::DoNotOptimize(&copy);
    }
}

void BM_copy_settings_none_set(benchmark::State& state) { copy_settings(state, settings()); }

void BM_copy_settings_typical_host(benchmark::State& state) {
    settings s;
    s.get<MesherLinearDeflection>().value = 0.005;
    s.get<MesherAngularDeflection>().value = 0.3;
    s.get<UseWorldCoords>().value = true;
    s.get<WeldVertices>().value = false;
    s.get<ApplyDefaultMaterials>().value = true;
    s.get<IteratorOutput>().value = TRIANGULATED;
    s.get<ContextTypes>().value = std::set<std::string>{"Model", "Plan"};
    s.get<ContextIdentifiers>().value = std::set<std::string>{"Body", "Facetation"};
    s.get<VertexRebaseDistance>().value = 1000.0;
    s.get<BaseUri>().value = std::string("http://example.org/model#");
    copy_settings(state, s);
}

BENCHMARK(BM_copy_settings_none_set);
BENCHMARK(BM_copy_settings_typical_host);

} // namespace
