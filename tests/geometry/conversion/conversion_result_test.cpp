/*
 * Checks how a conversion result combines and scales its placement, and what a shape triangulated
 * on its own yields. The fixture pairs each result with a recording shape that writes the matrices
 * and ids it is handed into a shared record, so the tests can inspect what reached the shape as
 * well as what came back. The last test covers the exception types and needs no fixture.
 */
#include "kestrum/conversion_result.h"

#include "kestrum/logger.h"
#include "kestrum/settings.h"

#include "geometry/conversion/mesh_check.h"
#include "geometry/conversion/payload_fixture.h"
#include "geometry/conversion/recording_shape.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

namespace kestrum::geom {
namespace {

using taxonomy::make;
using taxonomy::matrix4;
using test::translation;

// Takes the x axis to the y axis. The cosine of the rounded M_PI / 2 is not exactly zero, so
// products with this matrix are compared with `isApprox`.
Eigen::Matrix4d rotation_about_z() {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    return m;
}

class conversion_result_test : public ::testing::Test {
protected:
    // A triangle under the given placement. The shape shares `record`, so calls made on it can be
    // read from the fixture.
    conversion_result result(const Eigen::Matrix4d& placement) {
        conversion_result r;
        r.item_id = 7;
        r.placement = make<matrix4>(placement);
        r.shape = std::make_shared<test::recording_shape>(
            std::vector<Eigen::Vector3d>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, record);
        return r;
    }

    // GoogleTest builds a new fixture for each test, so every test starts with an empty record and
    // can count entries from zero.
    std::shared_ptr<test::shape_record> record = std::make_shared<test::shape_record>();
};

// The order shows in the translation: a * m keeps (1, 0, 0), while m * a turns it into (0, 1, 0).
TEST_F(conversion_result_test, append_and_prepend_multiply_on_either_side) {
    const Eigen::Matrix4d a = translation(1, 0, 0);
    const Eigen::Matrix4d m = rotation_about_z();
    conversion_result appended = result(a);
    // Holding the old matrix keeps its address in use, so the pointer comparison is meaningful,
    // and shows that other holders of the placement do not see the change.
    const auto original = appended.placement;
    appended.append(make<matrix4>(m));
    EXPECT_TRUE(appended.placement->ccomponents().isApprox(a * m));
    EXPECT_NE(appended.placement, original);
    EXPECT_TRUE(original->ccomponents().isApprox(a));

    conversion_result prepended = result(a);
    prepended.prepend(make<matrix4>(m));
    EXPECT_TRUE(prepended.placement->ccomponents().isApprox(m * a));
    EXPECT_TRUE(appended.placement->ccomponents().col(3).isApprox(Eigen::Vector4d(1, 0, 0, 1)));
    EXPECT_TRUE(prepended.placement->ccomponents().col(3).isApprox(Eigen::Vector4d(0, 1, 0, 1)));
}

// A `matrix4` made without arguments has no stored components. Multiplying two of them must still
// leave a stored identity, which is why `components_` itself is tested before it is read.
TEST_F(conversion_result_test, identities_without_components_give_one_with_components) {
    for (const bool append : {true, false}) {
        conversion_result r = result(Eigen::Matrix4d::Identity());
        r.placement = make<matrix4>();
        append ? r.append(make<matrix4>()) : r.prepend(make<matrix4>());
        ASSERT_TRUE(r.placement->components_);
        EXPECT_EQ(*r.placement->components_, Eigen::Matrix4d::Identity());
    }
}

// The factor applies to the axes and the translation but not to the corner 1: at 0.5 the doubled
// axes become unit axes and (2, 4, 6) becomes (1, 2, 3).
TEST_F(conversion_result_test, apply_transform_scales_a_copy_of_the_placement) {
    Eigen::Matrix4d placement = translation(2, 4, 6);
    placement.block<3, 3>(0, 0) *= 2.0;
    const conversion_result r = result(placement);

    std::unique_ptr<conversion_result_shape> same(r.apply_transform(1.0));
    ASSERT_EQ(record->moved.size(), 1u);
    EXPECT_EQ(record->moved[0], placement);

    std::unique_ptr<conversion_result_shape> halved(r.apply_transform(0.5));
    ASSERT_EQ(record->moved.size(), 2u);
    EXPECT_EQ(record->moved[1], translation(1, 2, 3));
    EXPECT_EQ(r.placement->ccomponents(), placement);
    // The point (1, 0, 0) moved by (1, 2, 3).
    EXPECT_EQ(dynamic_cast<test::recording_shape&>(*halved).points[1], Eigen::Vector3d(2, 2, 3));
}

TEST_F(conversion_result_test, triangulate_makes_an_unplaced_mesh_that_is_never_rebased) {
    settings s;
    s.get<settings_detail::VertexRebaseDistance>().value = 1000.0;
    // The points lie a thousand times farther out than the rebase distance, so a mesh that
    // honoured the setting would get an offset.
    test::recording_shape far({{1e6, 0, 0}, {1e6 + 1, 0, 0}, {1e6, 1, 0}}, record);
    logger log;
    const std::unique_ptr<triangulation> t(far.triangulate(s, log));
    ASSERT_EQ(record->item_ids, std::vector<int>{-1});
    EXPECT_EQ(record->style_indices, std::vector<int>{-1});
    EXPECT_EQ(record->triangulation_placements[0], Eigen::Matrix4d::Identity());
    EXPECT_EQ(t->offset, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(t->verts[0], 1e6);
    // The mesh still carries the caller's distance of 1000, although no rebasing took place.
    EXPECT_EQ(*t->settings.get<settings_detail::VertexRebaseDistance>().value, 1000.0);
    EXPECT_TRUE(t->materials.empty());
    test::expect_consistent_mesh(*t);
}

TEST(geometry_exception, carries_its_message) {
    const too_many_faces_exception e("too many faces");
    // Read through the base type, as a handler catching `geometry_exception` would see it.
    const geometry_exception& base = e;
    EXPECT_STREQ(base.what(), "too many faces");
    EXPECT_EQ(base.message, "too many faces");
}

} // namespace
} // namespace kestrum::geom
