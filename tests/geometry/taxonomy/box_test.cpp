/*
 * Checks the topology that create_box returns, walking from the solid through its one shell to
 * faces, loops, edges and points. One test pins corner positions, winding and the sharing of
 * points and edges, another the order in which identities are handed out, and the last that odd
 * extents are accepted. The helpers turn a loop into its corner positions so that faces can be
 * compared as plain vectors.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <variant>
#include <vector>

#include <Eigen/Geometry>

#include "kestrum/taxonomy.h"

using namespace kestrum::geom::taxonomy;
using kestrum::geom::create_box;
using Eigen::Vector3d;

namespace {

// An edge end is a variant, and std::get throws if it holds something other than a point.
const std::shared_ptr<point3>& start_of(const edge& e) { return std::get<std::shared_ptr<point3>>(e.start); }
const std::shared_ptr<point3>& end_of(const edge& e) { return std::get<std::shared_ptr<point3>>(e.end); }

std::vector<Vector3d> corners(const loop& l) {
    std::vector<Vector3d> result;
    // Start points alone are enough, because in a closed ring each edge's end is the next edge's
    // start: four edges give four corners.
    for (const auto& e : l.children) {
        result.push_back(start_of(*e)->ccomponents());
    }
    return result;
}

} // namespace

TEST(create_box, builds_six_quadrilateral_faces_in_table_order) {
    const auto box = create_box(1, 2, 3);
    ASSERT_EQ(box->children.size(), 1u);
    const auto& s = box->children[0];
    EXPECT_FALSE(s->closed);
    ASSERT_EQ(s->children.size(), 6u);

    // The rows are the sides x=0, x=1, y=0, y=2, z=0 and z=3, in that order. Both the order and
    // each row's first corner matter to the comparison.
    const std::array<std::array<Vector3d, 4>, 6> expected{{
        {Vector3d(0, 0, 0), Vector3d(0, 2, 0), Vector3d(0, 2, 3), Vector3d(0, 0, 3)},
        {Vector3d(1, 0, 0), Vector3d(1, 0, 3), Vector3d(1, 2, 3), Vector3d(1, 2, 0)},
        {Vector3d(0, 0, 0), Vector3d(0, 0, 3), Vector3d(1, 0, 3), Vector3d(1, 0, 0)},
        {Vector3d(0, 2, 0), Vector3d(1, 2, 0), Vector3d(1, 2, 3), Vector3d(0, 2, 3)},
        {Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(1, 2, 0), Vector3d(0, 2, 0)},
        {Vector3d(0, 0, 3), Vector3d(0, 2, 3), Vector3d(1, 2, 3), Vector3d(1, 0, 3)},
    }};
    std::set<point3*> points;
    std::set<edge*> edges;
    const Vector3d centre(0.5, 1, 1.5);
    for (std::size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        const auto& f = s->children[i];
        EXPECT_FALSE(f->basis);
        ASSERT_EQ(f->children.size(), 1u);
        const auto& l = f->children[0];
        EXPECT_EQ(l->exterior, true);
        EXPECT_FALSE(l->closed);
        ASSERT_EQ(l->children.size(), 4u);
        EXPECT_EQ(corners(*l), std::vector<Vector3d>(expected[i].begin(), expected[i].end()));
        for (std::size_t k = 0; k < 4; ++k) {
            const auto& e = l->children[k];
            EXPECT_FALSE(e->basis);
            EXPECT_FALSE(e->sense);
            EXPECT_FALSE(e->orientation);
            // Each edge ends at the very point object the next one starts at.
            EXPECT_EQ(end_of(*e), start_of(*l->children[(k + 1) % 4]));
            points.insert(start_of(*e).get());
            edges.insert(e.get());
        }
        // The right-hand normal points into the box.
        const auto c = corners(*l);
        // For face 0 the edges (0,2,0) and (0,0,3) give the normal (6,0,0). Its dot product with
        // (0.5,1,1.5) is 3, so it points inward.
        const Vector3d normal = (c[1] - c[0]).cross(c[2] - c[1]);
        EXPECT_GT(normal.dot(centre - c[0]), 0.0);
    }
    // Six faces times four: neighbouring faces share no point or edge objects, though the box has
    // only 8 distinct corner positions.
    EXPECT_EQ(points.size(), 24u);
    EXPECT_EQ(edges.size(), 24u);
}

TEST(create_box, places_the_origin_and_takes_identities_in_order) {
    // Must be read right before the call, as each new item advances the counter.
    const std::uint32_t before = item::counter_.load();
    const auto box = create_box(1, 1, 1, 1, 1, 1);
    const auto& s = box->children[0];
    EXPECT_EQ(box->identity, before);
    EXPECT_EQ(s->identity, before + 1);
    std::uint32_t next = before + 2;
    for (const auto& f : s->children) {
        const auto& l = f->children[0];
        EXPECT_EQ(f->identity, next++);
        EXPECT_EQ(l->identity, next++);
        // A loop's four points are numbered before its edges. Face 0 takes before+2, its loop +3,
        // points +4 to +7 and edges +8 to +11, so face 1 starts at +12.
        for (const auto& e : l->children) {
            EXPECT_EQ(start_of(*e)->identity, next++);
        }
        for (const auto& e : l->children) {
            EXPECT_EQ(e->identity, next++);
        }
    }
    // The far x side lies at origin 1 plus extent 1.
    EXPECT_EQ(corners(*s->children[1]->children[0])[0].x(), 2.0);
    EXPECT_EQ(corners(*s->children[5]->children[0])[0].z(), 2.0);
}

TEST(create_box, validates_nothing) {
    const auto box = create_box(0, -1, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(box->children[0]->children.size(), 6u);
}
