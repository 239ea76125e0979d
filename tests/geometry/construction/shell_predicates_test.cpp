/*
 * Checks three yes-or-no questions about a shell: whether its edges pair up, whether its geometry
 * is flat-faced, and whether it lies in one plane. Most cases start from a sound cube and spoil
 * one property at a time. Faces get their own point objects, so edges of neighbouring faces can be
 * matched by position but not by address. A shell whose edges or plane cannot be worked out, an
 * empty one included, gets the answer false.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "geometry/construction/curve_items.h"
#include "kestrum/profile_helpers.h"

namespace kestrum::geom::curve_test {
namespace {

using shell_predicates_corners = std::vector<Eigen::Vector3d>;

// A face bounded by one closed loop of straight edges through the corners.
std::shared_ptr<face> polygon_face(const shell_predicates_corners& at) {
    std::vector<std::shared_ptr<point3>> points;
    for (const auto& p : at) {
        points.push_back(make<point3>(p));
    }
    // Repeats the first pointer so that the last edge closes the loop on the same object. The
    // corner list must not be empty, because front() needs an element.
    points.push_back(points.front());
    auto f = make<face>();
    f->children.push_back(polygon_from_points(points, true));
    return f;
}

// The shell shares the caller's face objects, so a later change to a face in the list shows in the
// shell too.
std::shared_ptr<shell> shell_of(const std::vector<std::shared_ptr<face>>& faces) {
    auto s = make<shell>();
    s->children = faces;
    return s;
}

// The unit cube's six faces, each wound counter-clockwise seen from outside.
std::vector<std::shared_ptr<face>> cube_faces() {
    // Neighbouring faces run along their common edge in opposite directions. The first face closes
    // from (1,0,0) to (0,0,0), and the third starts from (0,0,0) to (1,0,0).
    return {
        polygon_face({{0, 0, 0}, {0, 1, 0}, {1, 1, 0}, {1, 0, 0}}), polygon_face({{0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}}),
        polygon_face({{0, 0, 0}, {1, 0, 0}, {1, 0, 1}, {0, 0, 1}}), polygon_face({{0, 1, 0}, {0, 1, 1}, {1, 1, 1}, {1, 1, 0}}),
        polygon_face({{0, 0, 0}, {0, 0, 1}, {0, 1, 1}, {0, 1, 0}}), polygon_face({{1, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 1}}),
    };
}

TEST(shell_predicates, manifold_needs_every_edge_once_each_way) {
    EXPECT_TRUE(shell_of(cube_faces())->is_manifold());

    auto flipped_face = cube_faces();
    // Reversing one face makes its four edges run the same way as their neighbours' copies.
    flipped_face[2]->orientation = false;
    EXPECT_FALSE(shell_of(flipped_face)->is_manifold());

    auto flipped_loop = cube_faces();
    flipped_loop[3]->children.front()->orientation = false;
    EXPECT_FALSE(shell_of(flipped_loop)->is_manifold());
    // Face and loop both reversed: the edges run as before.
    flipped_loop[3]->orientation = false;
    EXPECT_TRUE(shell_of(flipped_loop)->is_manifold());

    auto open_box = cube_faces();
    // Without the face at x = 1 its four edges are used once and have no partner.
    open_box.pop_back();
    EXPECT_FALSE(shell_of(open_box)->is_manifold());

    auto two_edges = cube_faces();
    // Two corners give one edge out and one back, which would pair up by themselves. The loop
    // still disqualifies the shell because it bounds no area.
    two_edges.push_back(polygon_face({{5, 5, 5}, {6, 5, 5}}));
    EXPECT_FALSE(shell_of(two_edges)->is_manifold());

    // A fin on the cube's bottom edge from (0,0,0) to (1,0,0): that edge has three uses.
    auto fin = cube_faces();
    fin.push_back(polygon_face({{1, 0, 0}, {0, 0, 0}, {0.5, -1, 0}}));
    EXPECT_FALSE(shell_of(fin)->is_manifold());

    EXPECT_FALSE(make<shell>()->is_manifold());
}

TEST(shell_predicates, parameter_trims_are_polyhedral_but_not_evaluable) {
    auto l = make<loop>();
    for (int i = 0; i < 3; ++i) {
        // The trims are numbers and there is no curve to evaluate them on, so no positions can be
        // found. is_polyhedral accepts the edges because they have no curved basis, while the two
        // predicates that need positions answer false.
        l->children.push_back(an_edge(nullptr, 0.0, 1.0));
    }
    auto f = make<face>();
    f->children.push_back(l);
    const auto s = shell_of({f});
    EXPECT_TRUE(s->is_polyhedral());
    EXPECT_FALSE(s->is_manifold());
    EXPECT_FALSE(s->is_coplanar(1.0));

    auto curved = shell_of(cube_faces());
    EXPECT_TRUE(curved->is_polyhedral());
    // One edge on a circle is enough to make the whole shell non-polyhedral.
    curved->children.front()->children.front()->children.front()->basis = a_circle(1.0);
    EXPECT_FALSE(curved->is_polyhedral());
    auto on_cylinder = shell_of(cube_faces());
    // A basis surface is allowed on a polyhedral face as long as it is a plane.
    on_cylinder->children.back()->basis = make<cylinder>();
    EXPECT_FALSE(on_cylinder->is_polyhedral());
    on_cylinder->children.back()->basis = make<plane>();
    EXPECT_TRUE(on_cylinder->is_polyhedral());
}

TEST(shell_predicates, coplanar_within_an_absolute_tolerance) {
    const auto large = polygon_face({{0, 0, 0}, {10, 0, 0}, {0, 10, 0}});
    // One corner lies 0.001 above the plane of the large face, between the two tolerances tried
    // below.
    const auto lifted = polygon_face({{1, 1, 0}, {2, 1, 0.001}, {1, 2, 0}});
    const auto s = shell_of({lifted, large});
    EXPECT_TRUE(s->is_coplanar(0.01));
    EXPECT_FALSE(s->is_coplanar(0.0001));
    // A negative, NaN or infinite tolerance gives false instead of an error, although an infinite
    // one would admit any distance.
    EXPECT_FALSE(s->is_coplanar(-0.01));
    EXPECT_FALSE(s->is_coplanar(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(s->is_coplanar(std::numeric_limits<double>::infinity()));

    const auto flat = shell_of({large, polygon_face({{1, 1, 0}, {2, 1, 0}, {1, 2, 0}})});
    EXPECT_TRUE(flat->is_coplanar(0.0));
    EXPECT_TRUE(flat->is_coplanar(-0.0));
    // Placements are applied before the distance is measured.
    flat->children.back()->matrix = translated(0, 0, 0.5);
    EXPECT_FALSE(flat->is_coplanar(0.4));
    // The limit is inclusive: a face exactly 0.5 away passes at 0.5.
    EXPECT_TRUE(flat->is_coplanar(0.5));

    // Three collinear corners define no plane, so there is nothing to measure against, even though
    // one plane could hold them.
    EXPECT_FALSE(shell_of({polygon_face({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}})})->is_coplanar(1.0));
    EXPECT_FALSE(make<shell>()->is_coplanar(1.0));
}

} // namespace
} // namespace kestrum::geom::curve_test
