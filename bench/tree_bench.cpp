// The test tree plug-in "aabb" over the elements of a 100 MB generated file: how fast elements go
// in (conversion done beforehand, outside the timing) and how 10,000 box queries compare with a
// brute-force scan of the same boxes.
//
// The file comes from KESTRUM_TREE_BENCH_FILE when that is set, else it is generated once into the
// temporary folder with ../shared/tools/gen_ifc.py. KESTRUM_TREE_BENCH_THREADS (default 4) sets
// the conversion threads.

#include "kestrum/element.h"
#include "kestrum/file.h"
#include "kestrum/iterator.h"
#include "kestrum/logger.h"
#include "kestrum/plugin.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy/values.h"
#include "kestrum/tree_registry.h"
#include "kestrum/triangulation.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kestrum::geom::element;
using kestrum::geom::tree;

// A file already at the temporary path is reused as it stands; the generator runs only when
// nothing is there, so a changed generator takes effect only once the old file is removed.
std::string input_file() {
    if (const char* given = std::getenv("KESTRUM_TREE_BENCH_FILE")) {
        return given;
    }
    const auto path = std::filesystem::temp_directory_path() / "kestrum_tree_bench_100mb.ifc";
    if (!std::filesystem::exists(path)) {
        // The single quotes keep paths with spaces in one piece for the shell. Only standard
        // output is discarded, so the generator's error messages still reach the terminal.
        const std::string command = "python3 '" + std::string(KESTRUM_SHARED_DIR) + "/tools/gen_ifc.py' --mb 100 '" +
                                    path.string() + "' >/dev/null";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("the generator did not run");
        }
    }
    return path.string();
}

int conversion_threads() {
    const char* given = std::getenv("KESTRUM_TREE_BENCH_THREADS");
    // atoi gives 0 for text that is no number, so "abc", "0" and "-3" all end up as 1 thread; 4
    // applies only when the variable is unset.
    return given ? std::max(1, std::atoi(given)) : 4;
}

struct world_box {
    tree::box bounds;
};

// The converted elements, their world boxes and the query boxes, made once.
struct fixture {
    // The order matters: boxes are computed from the converted elements, and queries from the
    // bounds of those boxes.
    fixture() {
        // Set before the iterator asks for "polyhedral" and filled_tree() for "aabb", both by
        // name.
        kestrum::plugin::set_search_paths({std::string(KESTRUM_TEST_PLUGIN_DIR) + "/standin", KESTRUM_LIBRARY_DIR,
                                           std::string(KESTRUM_TEST_PLUGIN_DIR) + "/trees"});
        log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
        file = std::make_unique<kestrum::file>(input_file(), kestrum::filetype::spf, true, log);
        kestrum::geom::iterator it(file.get(), kestrum::geom::settings(), "polyhedral", conversion_threads(), log);
        if (it.initialize()) {
            do {
                elements.push_back(it.get());
            } while (!it.next().expired());
        }
        for (const auto& e : elements) {
            add_box(*e);
        }
        make_queries();
    }

    void add_box(const element& e) {
        // The vertices are one flat list, x, y, z after each other. The cast to a reference throws
        // std::bad_cast for an element that is no triangulation.
        const auto& v = dynamic_cast<const kestrum::geom::triangulation_element&>(e).geometry->verts;
        // An element without vertices gets no box, so boxes can be shorter than elements and the
        // two must not be matched by index.
        if (v.empty()) {
            return;
        }
        const Eigen::Matrix4d m =
            e.transformation.matrix ? e.transformation.matrix->ccomponents() : Eigen::Matrix4d::Identity();
        const auto placed = [&](std::size_t i) -> Eigen::Vector3d {
            return m.block<3, 3>(0, 0) * Eigen::Vector3d(v[i], v[i + 1], v[i + 2]) + m.block<3, 1>(0, 3);
        };
        const Eigen::Vector3d first = placed(0);
        // Both corners start at the first placed vertex, so the loop can begin at index 3, the
        // second one. Corner 0 holds the minima, corner 1 the maxima.
        tree::box b{{{first(0), first(1), first(2)}, {first(0), first(1), first(2)}}};
        for (std::size_t i = 3; i < v.size(); i += 3) {
            const Eigen::Vector3d p = placed(i);
            for (int k = 0; k < 3; ++k) {
                b[0][k] = std::min(b[0][k], p(k));
                b[1][k] = std::max(b[1][k], p(k));
            }
        }
        boxes.push_back({b});
    }

    // Boxes about a hundredth of the model across, anywhere within its bounds.
    void make_queries() {
        // Needs at least one box, since the overall bounds grow from the first.
        tree::box all = boxes.front().bounds;
        for (const auto& [b] : boxes) {
            for (int k = 0; k < 3; ++k) {
                all[0][k] = std::min(all[0][k], b[0][k]);
                all[1][k] = std::max(all[1][k], b[1][k]);
            }
        }
        // The fixed seed gives each run the same sequence, so timings and counts can be compared
        // between runs.
        std::mt19937 random(1);
        for (int i = 0; i < 10000; ++i) {
            tree::box q;
            for (int k = 0; k < 3; ++k) {
                const double extent = all[1][k] - all[0][k];
                // Only the lower corner is kept within the bounds. On an axis from 0 to 200 a
                // query is 2 wide, so one starting at 199 reaches 201.
                q[0][k] = std::uniform_real_distribution<double>(all[0][k], all[1][k])(random);
                q[1][k] = q[0][k] + extent / 100.0;
            }
            queries.push_back(q);
        }
    }

    // Members are destroyed in reverse order, so the elements go before the file they were
    // converted from, and the file before the logger it was given.
    kestrum::logger log;
    std::unique_ptr<kestrum::file> file;
    std::vector<std::unique_ptr<element>> elements;
    std::vector<world_box> boxes;
    std::vector<tree::box> queries;
};

// The first call opens and converts the model, so each benchmark calls this ahead of its timed
// loop.
fixture& shared() {
    static fixture f;
    return f;
}

// The tree is handed plain pointers, while the elements stay owned by the static fixture, which
// outlives each tree made here.
std::unique_ptr<tree> filled_tree() {
    auto t = kestrum::geom::trees::construct("aabb");
    for (const auto& e : shared().elements) {
        t->add_element(e.get());
    }
    return t;
}

void BM_aabb_insert(benchmark::State& state) {
    fixture& f = shared();
    for (auto _ : state) {
        // The temporary tree dies at the end of this statement, so its construction and
        // destruction are timed along with the insertions.
        benchmark::DoNotOptimize(filled_tree());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(f.elements.size()));
}
BENCHMARK(BM_aabb_insert)->Unit(benchmark::kMillisecond);

void BM_aabb_select_box(benchmark::State& state) {
    fixture& f = shared();
    // Built once before the loop, so only the queries are timed.
    const auto t = filled_tree();
    std::size_t found = 0;
    for (auto _ : state) {
        for (const auto& q : f.queries) {
            found += t->select_box(q, false).size();
        }
    }
    // The total grows over all iterations; dividing gives the hits of one pass, 45,000 over 3
    // iterations being 15,000, to set beside the brute-force count.
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(f.queries.size()));
}
BENCHMARK(BM_aabb_select_box)->Unit(benchmark::kMillisecond);

void BM_brute_force_select_box(benchmark::State& state) {
    fixture& f = shared();
    std::size_t found = 0;
    for (auto _ : state) {
        for (const auto& q : f.queries) {
            for (const auto& [b] : f.boxes) {
                bool take = true;
                for (int k = 0; k < 3; ++k) {
                    // Boxes overlap when their ranges meet on all three axes, touching included: a
                    // box from 0 to 2 meets a query from 2 to 3, but not one from 2.5 to 3.
                    take = take && b[0][k] <= q[1][k] && q[0][k] <= b[1][k];
                }
                found += take;
            }
        }
    }
    state.counters["found"] = static_cast<double>(found) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(f.queries.size()));
}
BENCHMARK(BM_brute_force_select_box)->Unit(benchmark::kMillisecond);

} // namespace
