/*
 * Checks the value items: placements built from an origin and axes, points, directions, colours
 * and styles. Vector and matrix values share one storage scheme, in which absent components read
 * from a shared default and are allocated on the first write. A matrix4 uses it to drop its
 * components when a frame is the identity, and its tag tells such a placement from a frame or a
 * general matrix. The copy tests make sure that writing through one item reaches neither another
 * item nor the shared default.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "geometry/taxonomy/frame_columns.h"
#include "kestrum/taxonomy.h"

using namespace kestrum::geom::taxonomy;
using Eigen::Vector3d;

namespace {

struct frame_case {
    std::string name;
    Vector3d origin;
    Vector3d z;
    std::optional<Vector3d> x_ref;
    // Absent when the frame is the identity and drops its components.
    std::optional<Eigen::Matrix4d> expected;
};

} // namespace

TEST(matrix4, frames_are_built_from_an_origin_and_axes) {
    const Vector3d o = Vector3d::Zero();
    const Vector3d ux = Vector3d::UnitX();
    const Vector3d uy = Vector3d::UnitY();
    const Vector3d uz = Vector3d::UnitZ();
    // Nearly along x before normalisation (0.04e-6 + 0 < 1e-7), though not after it.
    const Vector3d short_z(1e-3, 0.0, 2e-4);
    const Vector3d n = short_z.normalized();
    // 1.6e-7 from x: the x axis serves as reference.
    const Vector3d tilted(1.0, 0.0, 4e-4);
    const Vector3d t = tilted.normalized();
    // The expected columns agree with y = z × reference, normalised, then x = y × z. For z = (1,
    // 0, 0) and reference (0, 0, 1), y is (0, -1, 0) and x is (0, 0, 1). A reference parallel to z
    // makes the first product zero, so x and y are zero instead of NaN.
    const std::vector<frame_case> table = {
        {"identity", o, uz, std::nullopt, std::nullopt},
        {"moved", Vector3d(1, 2, 3), uz, std::nullopt, frame_columns(ux, uy, uz, Vector3d(1, 2, 3))},
        {"z along x takes the z axis as x reference", o, ux, std::nullopt, frame_columns(uz, -uy, ux, o)},
        {"z is normalised", Vector3d(1, 0, 0), Vector3d(0, 0, 2), std::nullopt, frame_columns(ux, uy, uz, ux)},
        {"the reference test reads the given z", o, short_z, std::nullopt,
         frame_columns(Vector3d(-n.z(), 0, n.x()), -uy, n, o)},
        {"just outside the threshold", o, tilted, std::nullopt, frame_columns(Vector3d(t.z(), 0, -t.x()), uy, t, o)},
        {"given x reference", o, uy, ux, frame_columns(ux, -uz, uy, o)},
        {"x reference along z gives zero x and y", o, uz, Vector3d(0, 0, 5),
         frame_columns(Vector3d::Zero(), Vector3d::Zero(), uz, o)},
        {"zero z gives zero axes", Vector3d(1, 2, 3), Vector3d::Zero(), std::nullopt,
         frame_columns(Vector3d::Zero(), Vector3d::Zero(), Vector3d::Zero(), Vector3d(1, 2, 3))},
        {"identity within 1e-12", o, Vector3d(1e-13, 0, 1), std::nullopt, std::nullopt},
        {"not the identity beyond 1e-12", o, Vector3d(1e-10, 0, 1), std::nullopt,
         frame_columns(Vector3d(1, 0, -1e-10), uy, Vector3d(1e-10, 0, 1), o)},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // With no x_ref the two-argument constructor picks the reference itself: the z axis when z
        // lies close to x, otherwise the x axis.
        const matrix4 m = row.x_ref ? matrix4(row.origin, row.z, *row.x_ref) : matrix4(row.origin, row.z);
        if (!row.expected) {
            EXPECT_EQ(m.components_, nullptr);
            // Tag 0 goes with absent components, 1 with a frame built from axes, and 4, further
            // below, with a matrix given as it is.
            EXPECT_EQ(m.tag, 0);
            continue;
        }
        ASSERT_NE(m.components_, nullptr);
        EXPECT_EQ(m.tag, 1);
        // The largest single difference counts. The bound is far below the 1e-10 tilt in the last
        // row, so an identity result there would still fail.
        EXPECT_LE((m.ccomponents() - *row.expected).cwiseAbs().maxCoeff(), 1e-15)
            << m.ccomponents() << "\nexpected\n"
            << *row.expected;
    }
}

TEST(matrix4, exact_frames) {
    // The cases a reader can check by hand hold bit for bit.
    EXPECT_EQ(matrix4(Vector3d(1, 2, 3), Vector3d::UnitZ()).ccomponents(),
              frame_columns(Vector3d::UnitX(), Vector3d::UnitY(), Vector3d::UnitZ(), Vector3d(1, 2, 3)));
    EXPECT_EQ(matrix4(Vector3d::Zero(), Vector3d::UnitX()).ccomponents(),
              frame_columns(Vector3d::UnitZ(), -Vector3d::UnitY(), Vector3d::UnitX(), Vector3d::Zero()));
    // The length of 2 is divided out, and the fourth entry is 0 because an axis is a direction,
    // not a position.
    EXPECT_EQ(matrix4(Vector3d::UnitX(), Vector3d(0, 0, 2)).ccomponents().col(2), Eigen::Vector4d(0, 0, 1, 0));
}

TEST(matrix4, init_replaces_the_components_and_drops_an_identity) {
    matrix4 m(Vector3d(1, 2, 3), Vector3d::UnitY());
    ASSERT_NE(m.components_, nullptr);
    // An identity frame must also release what the constructor allocated, or a stale translation
    // of (1, 2, 3) would remain.
    m.init(Vector3d::Zero(), Vector3d::UnitZ(), Vector3d::UnitX());
    EXPECT_EQ(m.components_, nullptr);
    EXPECT_EQ(m.tag, 0);
    m.init(Vector3d(4, 5, 6), Vector3d::UnitZ(), Vector3d::UnitX());
    ASSERT_NE(m.components_, nullptr);
    EXPECT_EQ(m.ccomponents().col(3), Eigen::Vector4d(4, 5, 6, 1));
}

TEST(matrix4, the_identity_placement_has_no_components) {
    const auto m = make<matrix4>();
    EXPECT_EQ(m->components_, nullptr);
    EXPECT_EQ(m->tag, 0);
    EXPECT_EQ(m->ccomponents(), Eigen::Matrix4d::Identity());
}

TEST(matrix4, a_general_value_is_kept_as_given) {
    Eigen::Matrix4d value = Eigen::Matrix4d::Identity();
    value(0, 3) = 5.0;
    // Doubling scales the bottom-right entry to 2 as well, so this is no rigid frame; the values
    // must come back without normalisation.
    const matrix4 m(value * 2.0);
    EXPECT_EQ(m.tag, 4);
    EXPECT_EQ(m.ccomponents(), value * 2.0);
}

TEST(eigen_base, absent_components_read_the_shared_default_without_allocating) {
    const point3 p;
    const matrix4 m;
    // Addresses are compared, not values: reading absent components returns a reference to the one
    // shared object, and the item stays unallocated.
    EXPECT_EQ(&p.ccomponents(), &eigen_defaults<Vector3d>());
    EXPECT_EQ(&m.ccomponents(), &eigen_defaults<Eigen::Matrix4d>());
    EXPECT_EQ(p.components_, nullptr);
    EXPECT_EQ(m.components_, nullptr);
    EXPECT_EQ(eigen_defaults<Vector3d>(), Vector3d::Zero());
    EXPECT_EQ(eigen_defaults<Eigen::Matrix4d>(), Eigen::Matrix4d::Identity());
}

TEST(eigen_base, writing_materialises_a_copy_of_the_default) {
    matrix4 m;
    // The non-const accessor allocates and starts from the default, so entry (1, 1) is 1 although
    // just (0, 3) was written. Writing into the shared default instead would move every placement
    // that has no components.
    m.components()(0, 3) = 2.0;
    ASSERT_NE(m.components_, nullptr);
    EXPECT_EQ(m.ccomponents()(0, 3), 2.0);
    EXPECT_EQ(m.ccomponents()(1, 1), 1.0);
    EXPECT_EQ(eigen_defaults<Eigen::Matrix4d>(), Eigen::Matrix4d::Identity());

    colour c;
    c.components().x() = 0.5;
    EXPECT_EQ(c.ccomponents(), Vector3d(0.5, 0, 0));
    EXPECT_EQ(eigen_defaults<Vector3d>(), Vector3d::Zero());
}

TEST(eigen_base, copies_are_deep) {
    point3 p(1.0, 2.0, 3.0);
    point3 copy(p);
    // A copy keeps the identity of its source, so equal identities do not mean the same object.
    EXPECT_EQ(copy.identity, p.identity);
    copy.components().x() = 9.0;
    EXPECT_EQ(p.ccomponents(), Vector3d(1, 2, 3));

    point3 assigned;
    assigned = p;
    EXPECT_NE(assigned.components_.get(), p.components_.get());
    EXPECT_EQ(assigned.ccomponents(), p.ccomponents());

    const direction3 absent;
    const direction3 absent_copy(absent);
    // Copying an item without components allocates nothing; the copy goes on reading the default.
    EXPECT_EQ(absent_copy.components_, nullptr);
}

TEST(values, points_directions_and_colours_from_vectors_or_three_numbers) {
    EXPECT_EQ(point3(Vector3d(1, 2, 3)).ccomponents(), Vector3d(1, 2, 3));
    EXPECT_EQ(point3(1.0, 2.0, 3.0).ccomponents(), Vector3d(1, 2, 3));
    EXPECT_EQ(direction3(Vector3d(0, 0, 1)).ccomponents(), Vector3d(0, 0, 1));
    EXPECT_EQ(direction3(0.0, 1.0, 0.0).ccomponents(), Vector3d(0, 1, 0));
    EXPECT_EQ(colour(Vector3d(0.1, 0.2, 0.3)).ccomponents(), Vector3d(0.1, 0.2, 0.3));
    EXPECT_EQ(colour(0.1, 0.2, 0.3).ccomponents(), Vector3d(0.1, 0.2, 0.3));
    const point3 p;
    EXPECT_FALSE(p.orientation.has_value());
    EXPECT_EQ(p.hash_, 0u);
    EXPECT_TRUE(p.instance.expired());
}

TEST(style, a_new_style_has_its_name_and_nothing_else_set) {
    const style s("IfcWall");
    EXPECT_EQ(s.name, "IfcWall");
    // NaN stands for a number that was not given. It compares unequal to itself, hence isnan
    // instead of an equality check.
    EXPECT_TRUE(std::isnan(s.specularity));
    EXPECT_TRUE(std::isnan(s.transparency));
    EXPECT_FALSE(s.use_surface);
    // Null components tell a colour that was not set from one explicitly set to black, since both
    // read as (0, 0, 0).
    EXPECT_EQ(s.diffuse.components_, nullptr);
    EXPECT_EQ(s.surface.components_, nullptr);
    EXPECT_EQ(s.specular.components_, nullptr);
}

TEST(style, a_colour_assigned_into_a_style_is_copied_whole) {
    style s("x");
    const colour red(1.0, 0.0, 0.0);
    s.surface = red;
    EXPECT_EQ(s.surface.identity, red.identity);
    EXPECT_EQ(s.surface.ccomponents(), Vector3d(1, 0, 0));
    // The identity is carried over but the storage is not, so later writes to the style's colour
    // leave the source as it was.
    EXPECT_NE(s.surface.components_.get(), red.components_.get());
}
