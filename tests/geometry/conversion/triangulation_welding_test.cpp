#include "kestrum/triangulation.h"

#include "geometry/conversion/mesh_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kestrum::geom {
namespace {

using namespace settings_detail;

std::unique_ptr<triangulation> mesh(const settings& s = settings()) {
    return std::unique_ptr<triangulation>(triangulation::empty(s));
}

TEST(triangulation_welding, an_empty_mesh) {
    settings s;
    s.get<BaseUri>().value = std::string("kept");
    const auto t = mesh(s);
    EXPECT_EQ(*t->settings.get<BaseUri>().value, "kept");
    EXPECT_EQ(t->entity, "");
    EXPECT_EQ(t->id, "");
    EXPECT_EQ(t->offset, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(t->welded_before, 0);
    EXPECT_TRUE(t->verts.empty() && t->weld_map.empty() && t->materials.empty());
    test::expect_consistent_mesh(*t);
}

TEST(triangulation_welding, equal_vertices_of_equal_tags_weld) {
    const auto t = mesh();
    EXPECT_EQ(t->addVertex(0, 0, 1, 2, 3), 0);
    EXPECT_EQ(t->addVertex(0, 0, 1, 2, 3), 0);
    EXPECT_EQ(t->addVertex(1, 0, 1, 2, 3), 1);
    EXPECT_EQ(t->addVertex(0, 1, 1, 2, 3), 2);
    EXPECT_EQ(t->addVertex(0, 0, -0.0, 0, 0), 3);
    EXPECT_EQ(t->addVertex(0, 0, 0.0, 0, 0), 3);
    EXPECT_EQ(t->verts.size(), 12u);
    test::expect_consistent_mesh(*t);
}

TEST(triangulation_welding, without_welding_every_vertex_is_new) {
    settings s;
    s.get<WeldVertices>().value = false;
    const auto t = mesh(s);
    EXPECT_EQ(t->addVertex(0, 0, 1, 2, 3), 0);
    EXPECT_EQ(t->addVertex(0, 0, 1, 2, 3), 1);
    EXPECT_EQ(t->addVertex(0, 0, 1, 2, 3), 2);
    EXPECT_TRUE(t->weld_map.empty());
}

TEST(triangulation_welding, units_are_converted_back_before_welding) {
    settings s;
    s.get<ConvertBackUnits>().value = true;
    s.get<LengthUnit>().value = 0.001;
    const auto t = mesh(s);
    EXPECT_EQ(t->addVertex(0, 0, 1, 2, 3), 0);
    EXPECT_EQ(t->verts, (std::vector<double>{1000, 2000, 3000}));

    settings unconverted;
    unconverted.get<LengthUnit>().value = 0.001;
    const auto u = mesh(unconverted);
    u->addVertex(0, 0, 1, 2, 3);
    EXPECT_EQ(u->verts, (std::vector<double>{1, 2, 3}));
}

TEST(triangulation_welding, non_finite_vertices_take_the_next_index) {
    const auto t = mesh();
    const double nan = std::nan("");
    EXPECT_EQ(t->addVertex(0, 0, 0, 0, 0), 0);
    EXPECT_EQ(t->addVertex(0, 0, nan, 0, 0), 1);
    EXPECT_EQ(t->addVertex(0, 0, 1, 0, 0), 2);
    EXPECT_EQ(t->addVertex(0, 0, 0, 0, 0), 0);
    EXPECT_EQ(t->addVertex(0, 0, nan, 0, 0), 3);
    EXPECT_EQ(t->addVertex(0, 0, 0, INFINITY, 0), 4);
    EXPECT_EQ(t->verts.size(), 15u);
    EXPECT_EQ(t->welded_before + static_cast<int>(t->weld_map.size()), 5);
    test::expect_consistent_mesh(*t);
}

TEST(triangulation_welding, edges_are_counted_undirected) {
    const auto t = mesh();
    std::map<std::pair<int, int>, int> counts;
    t->registerEdgeCount(3, 1, counts);
    t->registerEdgeCount(1, 3, counts);
    t->registerEdgeCount(2, 2, counts);
    EXPECT_EQ(counts, (std::map<std::pair<int, int>, int>{{{1, 3}, 2}, {{2, 2}, 1}}));
    EXPECT_TRUE(t->verts.empty());
}

TEST(triangulation_welding, box_projection) {
    struct uv_case {
        const char* name;
        std::vector<double> vertices;
        std::vector<double> normals;
        std::vector<double> expected;
    };
    const double nan = std::nan("");
    const std::vector<uv_case> cases = {
        {"z dominant", {4, 5, 6}, {0, 0, -1}, {4, 5}},
        {"x dominant", {4, 5, 6}, {-2, 1, 1}, {6, 5}},
        {"y dominant", {4, 5, 6}, {0, 3, 1}, {4, 6}},
        {"tie", {4, 5, 6}, {1, 1, 0}, {0, 0}},
        {"nan", {4, 5, 6}, {nan, 0, 1}, {0, 0}},
        {"too few vertex values", {4, 5}, {0, 0, 1}, {}},
        {"no normals", {4, 5, 6}, {}, {0, 0}},
        {"a short normal list", {1, 2, 3, 4, 5, 6}, {0, 0, 1, 1}, {1, 2, 0, 0}},
        {"a second pair left at zero", {1, 2, 3, 0, 0, 0}, {0, 0, 1, 1}, {1, 2, 0, 0}},
        {"a partial vertex", {1, 2, 3, 4}, {0, 0, 1, 0, 0, 1}, {1, 2}},
    };
    for (const auto& c : cases) {
        // Exact-size copies, so that a read past either list is caught by the address sanitizer.
        const std::vector<double> vertices(c.vertices.begin(), c.vertices.end());
        const std::vector<double> normals(c.normals.begin(), c.normals.end());
        EXPECT_EQ(triangulation::box_project_uvs(vertices, normals), c.expected) << c.name;
    }
}

// The weld map's nodes live in a pool of the map's own: a copy welds on alone, a moved mesh keeps
// welding where it stood, and the mesh moved from starts again with a pool of its own.
TEST(triangulation_welding, copied_and_moved_meshes_weld_on_their_own) {
    triangulation built(settings(), "IfcWall", "7");
    built.addVertex(0, 0, 1, 2, 3);
    built.addVertex(0, 0, 4, 5, 6);

    triangulation copy(built);
    EXPECT_EQ(copy.addVertex(0, 0, 4, 5, 6), 1);
    EXPECT_EQ(copy.addVertex(0, 0, 7, 8, 9), 2);
    EXPECT_EQ(built.weld_map.size(), 2u);

    triangulation moved(std::move(built));
    EXPECT_EQ(moved.addVertex(0, 0, 1, 2, 3), 0);
    EXPECT_EQ(moved.weld_map.size(), 2u);
    built.weld_map.clear();
    built.weld_map.try_emplace({0, 0, 1.0, 1.0, 1.0}, 0);
    EXPECT_EQ(built.weld_map.size(), 1u);

    copy = moved;
    EXPECT_EQ(copy.weld_map.size(), 2u);
    moved = std::move(copy);
    EXPECT_EQ(moved.addVertex(0, 0, 7, 8, 9), 2);
    EXPECT_EQ(moved.weld_map.size(), 3u);
}

// Results of many vertices, the map emptied between them as a build does: every vertex keeps its
// index within its result, through blocks of nodes cut anew and nodes taken back and handed out
// again (the address sanitizer sees any node handed out twice or past its block).
TEST(triangulation_welding, large_results_weld_through_reused_nodes) {
    const auto t = mesh();
    for (int result = 0; result < 3; ++result) {
        t->welded_before += static_cast<int>(t->weld_map.size());
        t->weld_map.clear();
        const int first = t->welded_before;
        const int count = 20000 / (result + 1);
        for (int pass = 0; pass < 2; ++pass) {
            for (int i = 0; i < count; ++i) {
                ASSERT_EQ(t->addVertex(0, 0, i, result, 0), first + i) << result << " " << i;
            }
        }
        EXPECT_EQ(t->weld_map.size(), static_cast<std::size_t>(count));
    }
    EXPECT_EQ(t->verts.size(), 3u * (20000 + 10000 + 6666));
}

// The pool hands out nodes of the size its first request had, takes them back for reuse, and
// passes requests of any other size to the heap.
TEST(triangulation_welding, weld_node_pool_reuses_nodes_of_its_size_only) {
    impl::weld_node_pool pool;
    // A multiple of the largest standard alignment, which blocks start at, so every node keeps it.
    constexpr std::size_t node = 48;
    std::vector<void*> nodes;
    for (int i = 0; i < 100; ++i) {
        nodes.push_back(pool.allocate(node));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(nodes.back()) % alignof(std::max_align_t), 0u);
    }
    std::vector<void*> sorted = nodes;
    std::sort(sorted.begin(), sorted.end(), std::less<>());
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        EXPECT_GE(static_cast<char*>(sorted[i]) - static_cast<char*>(sorted[i - 1]), static_cast<std::ptrdiff_t>(node));
    }
    pool.deallocate(nodes[40], node);
    EXPECT_EQ(pool.allocate(node), nodes[40]);
    void* other = pool.allocate(node + 8);
    std::fill_n(static_cast<char*>(other), node + 8, 'x');
    pool.deallocate(other, node + 8);
}

} // namespace
} // namespace kestrum::geom
