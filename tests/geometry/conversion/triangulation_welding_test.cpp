#include "kestrum/triangulation.h"

#include "geometry/conversion/mesh_check.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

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

} // namespace
} // namespace kestrum::geom
