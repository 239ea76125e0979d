/*
 * Builds meshes from hand-made conversion results and checks the flat arrays that come out:
 * vertices, indices, materials, item ids and offset. Each test passes results, and where needed
 * settings and an entity, to the fixture's mesh(), which wraps them in a payload, constructs the
 * triangulation and runs the shared consistency check before returning it. Some tests also compare
 * the mesh with the fixture's record, which they read after mesh() has run.
 */
#include "kestrum/triangulation.h"

#include "kestrum/surface_style.h"

#include "geometry/conversion/default_styles.h"
#include "geometry/conversion/mesh_check.h"
#include "geometry/conversion/payload_fixture.h"

#include <gtest/gtest.h>

namespace kestrum::geom {
namespace {

using namespace settings_detail;
using test::translation;

class triangulated_payload : public test::payload_fixture {
protected:
    void SetUp() override {
        payload_fixture::SetUp();
        // Default styles are looked up by entity name alone, outside any fixture, so they are
        // reset before each test to keep the expected materials independent of test order.
        test::restore_built_in_styles();
    }

    triangulation mesh(std::vector<conversion_result> results, const settings& s = settings(),
                       const std::string& entity = "IfcWall") {
        triangulation t(payload(std::move(results), s, entity));
        test::expect_consistent_mesh(t);
        return t;
    }
};

TEST_F(triangulated_payload, styles_become_materials_once_each) {
    const auto shared = taxonomy::make<taxonomy::style>("shared");
    const auto t = mesh({unit_triangle(shared), unit_triangle(shared), unit_triangle(), unit_triangle()});
    const auto wall = get_default_style("IfcWall");
    // Styles are compared as pointers, so the default must be the very object get_default_style
    // returns. Materials stand in order of first use: shared takes 0 and wall 1, giving 0, 0, 1, 1
    // for the four triangles.
    EXPECT_EQ(t.materials, (std::vector<std::shared_ptr<taxonomy::style>>{shared, wall}));
    EXPECT_EQ(record->style_indices, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(t.triangle_materials, (std::vector<int>{0, 0, 1, 1}));
    EXPECT_EQ(record->item_ids, (std::vector<int>{100, 101, 102, 103}));
    EXPECT_EQ(t.triangle_items, (std::vector<int>{100, 101, 102, 103}));
    EXPECT_EQ(t.entity, "IfcWall");
    EXPECT_EQ(t.id, "geometry-1");
}

TEST_F(triangulated_payload, an_equal_style_in_another_object_is_another_material) {
    const auto first = taxonomy::make<taxonomy::style>("same");
    const auto second = taxonomy::make<taxonomy::style>("same");
    EXPECT_EQ(mesh({unit_triangle(first), unit_triangle(second)}).materials.size(), 2u);
}

TEST_F(triangulated_payload, without_default_materials_unstyled_results_have_none) {
    settings s;
    // An unstyled result then gets index -1 and takes no slot in the materials, so the styled one
    // after it still starts at 0.
    s.get<ApplyDefaultMaterials>().value = false;
    const auto own = taxonomy::make<taxonomy::style>("own");
    const auto t = mesh({unit_triangle(), unit_triangle(own)}, s);
    EXPECT_EQ(t.materials, std::vector<std::shared_ptr<taxonomy::style>>{own});
    EXPECT_EQ(record->style_indices, (std::vector<int>{-1, 0}));
}

TEST_F(triangulated_payload, each_entity_gets_its_own_default_style) {
    const auto unknown = mesh({unit_triangle()}, settings(), "IfcColumn");
    EXPECT_EQ(unknown.materials[0]->name, "DefaultMaterial");
    const auto window = mesh({unit_triangle()}, settings(), "IfcWindow");
    EXPECT_EQ(window.materials[0]->transparency, 0.3);
}

TEST_F(triangulated_payload, vertices_weld_within_a_result_and_indices_run_on) {
    // Equal corners weld only inside one result: the two identical triangles keep 0 to 5, while
    // the third result's repeated corner gives 6, 6, 7. That makes 8 vertices, or 24 coordinates.
    const auto t = mesh({unit_triangle(), unit_triangle(), result({{0, 0, 0}, {0, 0, 0}, {1, 0, 0}})});
    EXPECT_EQ(t.triangles, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 6, 7}));
    EXPECT_EQ(t.verts.size(), 24u);
    // Counts the 3 + 3 vertices of the results before the last one; the last result's own two are
    // not included.
    EXPECT_EQ(t.welded_before, 6);

    settings unwelded;
    unwelded.get<WeldVertices>().value = false;
    EXPECT_EQ(mesh({result({{0, 0, 0}, {0, 0, 0}, {0, 0, 0}})}, unwelded).triangles, (std::vector<int>{0, 1, 2}));
}

TEST_F(triangulated_payload, non_finite_vertices_keep_the_indices_contiguous) {
    const double nan = std::nan("");
    // The NaN vertex uses up index 1 and keeps its coordinates in verts, so (1, 0, 0) becomes 2
    // and the next result starts at 3: 6 vertices, 18 coordinates.
    const auto t = mesh({result({{0, 0, 0}, {nan, 0, 0}, {1, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}}), unit_triangle()});
    EXPECT_EQ(t.triangles, (std::vector<int>{0, 1, 2, 0, 2, 2, 3, 4, 5}));
    EXPECT_EQ(t.verts.size(), 18u);
}

TEST_F(triangulated_payload, results_are_placed) {
    const auto t = mesh({result({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, translation(0, 0, 5))});
    EXPECT_EQ(record->triangulation_placements[0], translation(0, 0, 5));
    // The z of the first vertex, 0 moved by 5.
    EXPECT_EQ(t.verts[2], 5);
}

TEST_F(triangulated_payload, far_meshes_are_rebased_to_their_centre) {
    struct rebase_case {
        const char* name;
        std::optional<double> distance;
        bool convert_back;
        std::vector<double> verts;
        std::vector<double> offset;
    };
    // The comparison is strict: 2000 exceeds 1000 and is rebased, but does not exceed 2000. The
    // centre of 0 and 2000 is 1000, and adding that offset to the stored -1000 and 1000 gives the
    // original positions back.
    const std::vector<rebase_case> cases = {
        {"beyond the distance", 1000.0, false, {-1000, 0, 0, 1000, 0, 0}, {1000, 0, 0}},
        {"at the distance", 2000.0, false, {0, 0, 0, 2000, 0, 0}, {0, 0, 0}},
        {"never without a distance", std::nullopt, false, {0, 0, 0, 2000, 0, 0}, {0, 0, 0}},
        {"not for a distance of zero", 0.0, false, {0, 0, 0, 2000, 0, 0}, {0, 0, 0}},
        // Stored in millimetres, compared in metres: 2 m is not beyond 1000 m.
        {"compared in the kernel's units", 1000.0, true, {0, 0, 0, 2000, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settings s;
        if (c.distance) {
            s.get<VertexRebaseDistance>().value = *c.distance;
        }
        double far = 2000;
        if (c.convert_back) {
            s.get<ConvertBackUnits>().value = true;
            s.get<LengthUnit>().value = 0.001;
            // Dividing 2 by the unit of 0.001 stores 2000, the same coordinate as in the other
            // cases.
            far = 2;
        }
        // Two vertices, the third corner welded onto the first.
        const auto t = mesh({result({{0, 0, 0}, {far, 0, 0}, {0, 0, 0}})}, s);
        EXPECT_EQ(t.verts, c.verts);
        EXPECT_EQ(t.offset, c.offset);
    }
}

TEST_F(triangulated_payload, an_empty_payload_gives_an_empty_mesh) {
    const auto t = mesh({});
    EXPECT_TRUE(t.verts.empty() && t.triangles.empty() && t.materials.empty() && t.weld_map.empty());
    EXPECT_EQ(t.offset, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(t.welded_before, 0);
}

} // namespace
} // namespace kestrum::geom
