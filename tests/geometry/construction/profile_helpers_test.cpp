/*
 * Checks the helpers that turn lists of points into loops and faces: building polygons and
 * triangles, dropping near-duplicate points, and rounding the corners of a profile. Many
 * assertions compare addresses instead of coordinates, because it matters whether neighbouring
 * edges share a point object or merely have equal ones. polygon_from_points and triangle reuse the
 * caller's points, while profile_helper gives the two edges at a sharp corner separate objects.
 * The rounded outlines are also turned into polygons, whose enclosed area is compared with a value
 * that can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "construction/triangle.h"
#include "geometry/construction/curve_items.h"
#include "kestrum/profile_helpers.h"

using namespace kestrum::geom;
using namespace kestrum::geom::curve_test;

namespace {

using points_t = std::vector<std::shared_ptr<point3>>;

// Returns a reference to the edge's own point, so callers can compare addresses. The trim must
// hold a non-null point; a trim of another kind makes std::get throw std::bad_variant_access.
const point3& profile_helpers_start_of(const edge& e) { return *std::get<std::shared_ptr<point3>>(e.start); }
const point3& profile_helpers_end_of(const edge& e) { return *std::get<std::shared_ptr<point3>>(e.end); }

// The centre is the translation column of the circle's placement. An edge without a basis must not
// be passed in, and a basis that is not a circle throws std::bad_cast.
Eigen::Vector3d centre_of(const edge& arc) {
    return dynamic_cast<const circle&>(*arc.basis).matrix->ccomponents().col(3).head<3>();
}

// Corners run counter-clockwise from the origin and share one radius. An empty radius leaves them
// sharp.
std::vector<profile_point> unit_square(std::optional<double> radius) {
    return {{{0, 0}, radius}, {{1, 0}, radius}, {{1, 1}, radius}, {{0, 1}, radius}};
}

// Shoelace sum over consecutive points, positive for a counter-clockwise polygon. The first point
// must be repeated at the end, since no closing term is added. For (0,0), (1,0), (1,1), (0,1),
// (0,0) the terms are 0, 1, 1, 0, giving 2 / 2 = 1. Writing the bound as i + 1 < size keeps an
// empty polygon from wrapping the unsigned size; it yields 0.
double enclosed_area(const std::vector<point3>& polygon) {
    double twice = 0.0;
    for (std::size_t i = 0; i + 1 < polygon.size(); ++i) {
        const Eigen::Vector3d& a = polygon[i].ccomponents();
        const Eigen::Vector3d& b = polygon[i + 1].ccomponents();
        twice += a.x() * b.y() - b.x() * a.y();
    }
    return twice / 2;
}

} // namespace

TEST(polygon_from_points, straight_edges_share_the_given_points) {
    const auto a = point(0, 0);
    const auto b = point(1, 0);
    const auto c = point(0, 1);
    // Edges join consecutive points, so four entries give three edges, and the ring closes because
    // a is listed again at the end.
    const auto ring = polygon_from_points({a, b, c, a}, false);
    ASSERT_EQ(ring->children.size(), 3u);
    EXPECT_EQ(ring->exterior, std::optional<bool>(false));
    // The closed flag is not set, even though the ring ends on the point it started from.
    EXPECT_FALSE(ring->closed);
    EXPECT_EQ(&profile_helpers_start_of(*ring->children[0]), a.get());
    EXPECT_EQ(&profile_helpers_end_of(*ring->children[0]), b.get());
    EXPECT_EQ(&profile_helpers_start_of(*ring->children[1]), b.get());
    EXPECT_EQ(&profile_helpers_end_of(*ring->children[2]), a.get());
    EXPECT_FALSE(ring->children[0]->basis);
    EXPECT_FALSE(ring->children[0]->sense);

    // A single point has no successor and so gives no edge, but the exterior flag is still stored.
    const auto lone = polygon_from_points({a}, true);
    EXPECT_TRUE(lone->children.empty());
    EXPECT_EQ(lone->exterior, std::optional<bool>(true));
}

TEST(triangle, appends_one_closed_face_unless_degenerate) {
    const auto s = make<shell>();
    const auto a = point(0, 0);
    const auto b = point(1, 0);
    // Three collinear corners, then a repeated corner: both enclose no area, and neither may leave
    // a face in the shell.
    impl::triangle(s, a, b, point(2, 0));
    impl::triangle(s, a, b, b);
    EXPECT_TRUE(s->children.empty());

    const auto c = point(0, 1);
    impl::triangle(s, a, b, c);
    ASSERT_EQ(s->children.size(), 1u);
    const face& f = *s->children[0];
    EXPECT_FALSE(f.basis);
    ASSERT_EQ(f.children.size(), 1u);
    const loop& boundary = *f.children[0];
    EXPECT_EQ(boundary.exterior, std::optional<bool>(true));
    EXPECT_EQ(boundary.closed, std::optional<bool>(true));
    ASSERT_EQ(boundary.children.size(), 3u);
    // The corners are the caller's own objects in the order a, b, c, and the last edge returns to
    // a, so winding and sharing are checked together.
    EXPECT_EQ(&profile_helpers_start_of(*boundary.children[0]), a.get());
    EXPECT_EQ(&profile_helpers_start_of(*boundary.children[1]), b.get());
    EXPECT_EQ(&profile_helpers_start_of(*boundary.children[2]), c.get());
    EXPECT_EQ(&profile_helpers_end_of(*boundary.children[2]), a.get());
}

TEST(remove_duplicate_points_from_loop, removes_the_point_each_case_names) {
    const auto a = point(0, 0);
    const auto b = point(1, 0);
    const auto b2 = point(1, 0.05);
    const auto c = point(1, 1);
    const auto c2 = point(1.05, 1);
    const auto a2 = point(0, 0.05);
    // 1.25 and 0.25 are exact in binary, so the distance from c to d is exactly 0.25 and the
    // boundary case below is not blurred by rounding.
    const auto d = point(1.25, 1);
    struct removal_case {
        points_t points;
        bool closed;
        double tolerance;
        points_t expected;
    };
    // Of two close neighbours the later one goes, as b2 does after b, except at the end of the
    // list, where the last point stays and its predecessor goes. A closed list also compares the
    // last point with the first, so a2 is dropped there but kept in an open list, and a lone point
    // counts as its own neighbour and vanishes. The comparison is strict, so a tolerance of zero
    // keeps even identical points. A tolerance of -0.1 removes b2 just as 0.1 does.
    const std::vector<removal_case> cases{
        {{a, b, b2, c}, false, 0.1, {a, b, c}},
        {{a, b, c, c2}, false, 0.1, {a, b, c2}},
        {{a, b, c, a2}, true, 0.1, {a, b, c}},
        {{a, b, c, a2}, false, 0.1, {a, b, c, a2}},
        // Exactly the tolerance apart is kept.
        {{a, b, c, d}, false, 0.25, {a, b, c, d}},
        {{a, a, b}, false, 0.0, {a, a, b}},
        {{a, b, b2, c}, false, -0.1, {a, b, c}},
        // Runs of close points collapse one at a time.
        {{a, b, b2, b, c, c2}, false, 0.1, {a, b, c2}},
        {{a}, true, 0.1, {}},
        {{a}, false, 0.1, {a}},
        {{a, a}, false, 0.1, {a}},
        {{}, true, 0.1, {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // The function edits its argument in place, so it works on a copy of the constant case.
        points_t points = cases[i].points;
        remove_duplicate_points_from_loop(points, cases[i].closed, cases[i].tolerance);
        // Compares pointers, which shows which of two nearby points survived.
        EXPECT_EQ(points, cases[i].expected);
    }
}

TEST(remove_duplicate_points_from_loop, tagged_points_merge_their_tags) {
    using sets = std::vector<std::set<std::string>>;
    const auto a = point(0, 0);
    const auto a2 = point(0, 0);
    const auto b = point(1, 0);
    // The first of two equal neighbours goes and its tag joins the survivor's set, so t0 and t1
    // end up on a2. There is one tag more than there are points; t3 joins the first set, as if
    // index 3 wrapped round to 0.
    const auto result = remove_duplicate_points_from_loop(points_t{a, a2, b}, {"t0", "t1", "t2", "t3"});
    EXPECT_EQ(result.first, (points_t{a2, b}));
    EXPECT_EQ(result.second, (sets{{"t0", "t1", "t3"}, {"t2"}}));

    // The last point equals the first, yet both stay, because this overload does not compare
    // across the ends.
    const auto ring = remove_duplicate_points_from_loop(points_t{a, b, a2}, {"x", "y", "z"});
    EXPECT_EQ(ring.first, (points_t{a, b, a2}));
    EXPECT_EQ(ring.second, (sets{{"x"}, {"y"}, {"z"}}));

    // The same object is listed twice and still not merged: coordinates are compared, not
    // addresses, and NaN is unequal to itself. The empty tag list is accepted as well.
    const auto nan = point(std::nan(""), 0);
    const auto not_equal = remove_duplicate_points_from_loop(points_t{nan, nan}, {});
    EXPECT_EQ(not_equal.first.size(), 2u);

    // Without points there is no set to receive a tag, so the tag is dropped. With one point,
    // surplus tags gather on it.
    EXPECT_EQ(remove_duplicate_points_from_loop(points_t{}, {"t"}).second, sets{});
    EXPECT_EQ(remove_duplicate_points_from_loop(points_t{a}, {"t", "u"}).second, (sets{{"t", "u"}}));
}

TEST(profile_helper, rounds_the_unit_square) {
    const auto outline = profile_helper(nullptr, unit_square(0.1));
    ASSERT_EQ(outline->children.size(), 8u);
    EXPECT_EQ(outline->exterior, std::optional<bool>(true));
    // Children alternate, arc first: the arc at a corner, then the side that leaves it.
    for (std::size_t i = 0; i < 8; i += 2) {
        SCOPED_TRACE(i);
        const edge& arc = *outline->children[i];
        const edge& side = *outline->children[i + 1];
        const auto* c = dynamic_cast<const circle*>(arc.basis.get());
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->radius, 0.1);
        EXPECT_EQ(arc.sense, std::optional<bool>(true));
        EXPECT_FALSE(side.basis);
        // A side of length 1 loses 0.1 at both ends, which leaves 0.8.
        EXPECT_NEAR((profile_helpers_end_of(side).ccomponents() - profile_helpers_start_of(side).ccomponents()).norm(), 0.8, 1e-12);
        // The arc ends where the next side starts, on the same object.
        EXPECT_EQ(&profile_helpers_end_of(arc), &profile_helpers_start_of(side));
    }
    // The arc at (0,0) begins on the incoming side at (0, 0.1) and ends on the outgoing one at
    // (0.1, 0), so it follows the outline's counter-clockwise direction.
    expect_near(centre_of(*outline->children[0]), Eigen::Vector3d(0.1, 0.1, 0));
    expect_near(profile_helpers_start_of(*outline->children[0]).ccomponents(), Eigen::Vector3d(0, 0.1, 0));
    expect_near(profile_helpers_end_of(*outline->children[0]).ccomponents(), Eigen::Vector3d(0.1, 0, 0));

    const settings s;
    const auto polygon = outline->to_polygon(s);
    // Four arcs of 6 segments have 7 points each, 28 in all, and the repeated first point makes
    // 29.
    ASSERT_EQ(polygon.size(), 29u);
    expect_near(polygon.back().ccomponents(), polygon.front().ccomponents());
    // The square loses four 0.1 by 0.1 corners and gains 24 triangles of 15 degrees: 1 - 0.04 + 24
    // * 0.005 * sin(15 degrees) = 0.9910583. True arcs would give about 0.9914159, so this value
    // depends on the default sampling.
    EXPECT_NEAR(enclosed_area(polygon), 0.9910583, 1e-7);
}

TEST(profile_helper, corners_that_cannot_be_rounded_stay_sharp) {
    // Too large for edges shared with rounded neighbours.
    const auto large = profile_helper(nullptr, unit_square(0.6));
    // Two neighbouring corners would need 0.6 + 0.6 = 1.2 of a side of length 1, so none is
    // rounded.
    ASSERT_EQ(large->children.size(), 4u);
    // Straight through: no arc, and the points stay put.
    const auto collinear = profile_helper(nullptr, {{{0, 0}, {}}, {{0.5, 0}, 0.1}, {{1, 0}, {}}, {{1, 1}, {}}});
    ASSERT_EQ(collinear->children.size(), 4u);
    expect_near(profile_helpers_end_of(*collinear->children[0]).ccomponents(), Eigen::Vector3d(0.5, 0, 0));
    // A corner whose neighbours are sharp may take a whole edge.
    const auto whole_edge = profile_helper(nullptr, {{{0, 0}, 0.6}, {{1, 0}, {}}, {{1, 1}, {}}, {{0, 1}, {}}});
    // The rounded corner takes 0.6 of both its sides and nothing else claims the rest: four sides
    // and one arc.
    ASSERT_EQ(whole_edge->children.size(), 5u);
    // Unset, zero and negative radii keep their corners.
    const auto mixed = profile_helper(nullptr, {{{0, 0}, 0.1}, {{1, 0}, {}}, {{1, 1}, 0.0}, {{0, 1}, -1.0}});
    ASSERT_EQ(mixed->children.size(), 5u);
    EXPECT_TRUE(mixed->children[0]->basis);

    // Every joint is decoupled: an edge's end and the next edge's start are different objects.
    const auto sharp = profile_helper(nullptr, unit_square({}));
    ASSERT_EQ(sharp->children.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const edge& e = *sharp->children[i];
        const edge& next = *sharp->children[(i + 1) % 4];
        // Separate objects mean that moving one edge's end does not drag the next edge's start
        // along; the coordinates must still agree.
        EXPECT_NE(&profile_helpers_end_of(e), &profile_helpers_start_of(next));
        expect_near(profile_helpers_end_of(e).ccomponents(), profile_helpers_start_of(next).ccomponents());
    }
    EXPECT_TRUE(profile_helper(nullptr, {})->children.empty());
    EXPECT_EQ(profile_helper(nullptr, {})->exterior, std::optional<bool>(true));
}

TEST(profile_helper, placements) {
    Eigen::Matrix4d nearly_identity = Eigen::Matrix4d::Identity();
    nearly_identity(0, 3) = 1e-13;
    const auto unplaced = profile_helper(make<matrix4>(nearly_identity), unit_square({}));
    // Exact equality is the point here. Applying the 1e-13 shift would give 1 + 1e-13, which a
    // double can tell from 1, so a placement this close to the identity has to be ignored.
    EXPECT_EQ(profile_helpers_start_of(*unplaced->children[1]).ccomponents(), Eigen::Vector3d(1, 0, 0));

    const auto raised = profile_helper(translated(2, 3, 4), unit_square({}));
    // The corner (1, 0) moves by (2, 3) to (3, 3), and the translation of 4 in z has no effect on
    // the outline.
    expect_near(profile_helpers_start_of(*raised->children[1]).ccomponents(), Eigen::Vector3d(3, 3, 0));

    // A quarter turn about z moves the rounded corners with the points.
    Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
    // Maps (x, y) to (-y, x), so the arc centre (0.1, 0.1) goes to (-0.1, 0.1).
    turn.topLeftCorner<2, 2>() << 0, -1, 1, 0;
    const auto turned = profile_helper(make<matrix4>(turn), unit_square(0.1));
    ASSERT_EQ(turned->children.size(), 8u);
    expect_near(centre_of(*turned->children[0]), Eigen::Vector3d(-0.1, 0.1, 0));
    const settings s;
    // A rotation keeps both size and winding, so the signed area matches the unplaced outline.
    EXPECT_NEAR(enclosed_area(turned->to_polygon(s)), 0.9910583, 1e-7);
}

TEST(profile_helper, a_radius_of_half_the_short_side_makes_a_stadium) {
    struct stadium_case {
        double width;
        double height;
        double turn;
        Eigen::Vector2d shift;
    };
    // With the radius at half the height, the two arcs on a short side meet exactly in theory.
    // Rotations and shifts of up to 2e6 add rounding to the coordinates, and that must neither
    // leave a sliver of an edge nor stop the corners from being rounded.
    const std::vector<stadium_case> cases{
        {2, 1, 0, {0, 0}},
        {200, 100, 0, {0, 0}},
        {2, 1, pi / 6, {0, 0}},
        {200, 100, 1.1, {0, 0}},
        {2, 1, 0.7, {1e6, -2e6}},
        {200, 100, -2.5, {-3e5, 4e5}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        const double r = c.height / 2;
        Eigen::Matrix4d placement = Eigen::Matrix4d::Identity();
        placement.topLeftCorner<2, 2>() << std::cos(c.turn), -std::sin(c.turn), std::sin(c.turn), std::cos(c.turn);
        placement.block<2, 1>(0, 3) = c.shift;
        const auto outline = profile_helper(
            make<matrix4>(placement), {{{0, 0}, r}, {{c.width, 0}, r}, {{c.width, c.height}, r}, {{0, c.height}, r}});
        // Four arcs and the two long sides; the short sides are used up.
        ASSERT_EQ(outline->children.size(), 6u);
        std::size_t arcs = 0;
        for (std::size_t k = 0; k < 6; ++k) {
            const edge& e = *outline->children[k];
            const edge& next = *outline->children[(k + 1) % 6];
            // No tolerance here: where a short side has vanished, the two arcs must meet on
            // identical coordinates despite the rounding.
            EXPECT_EQ(profile_helpers_end_of(e).ccomponents(), profile_helpers_start_of(next).ccomponents());
            if (!e.basis) {
                // A long side loses one radius at both ends, so 2 by 1 leaves 2 - 2 * 0.5 = 1.
                EXPECT_NEAR((profile_helpers_end_of(e).ccomponents() - profile_helpers_start_of(e).ccomponents()).norm(), c.width - c.height,
                            1e-9 * c.width);
                continue;
            }
            ++arcs;
            EXPECT_EQ(dynamic_cast<const circle&>(*e.basis).radius, r);
            EXPECT_NEAR((profile_helpers_start_of(e).ccomponents() - centre_of(e)).norm(), r, 1e-9 * c.width);
            EXPECT_NEAR((profile_helpers_end_of(e).ccomponents() - centre_of(e)).norm(), r, 1e-9 * c.width);
        }
        EXPECT_EQ(arcs, 4u);
    }

    // A square with a radius of half its side is a circle of four arcs.
    const auto round = profile_helper(nullptr, unit_square(0.5));
    ASSERT_EQ(round->children.size(), 4u);
    for (const auto& arc : round->children) {
        // ASSERT stops here if a corner stayed sharp, since centre_of would otherwise dereference
        // an empty basis.
        ASSERT_TRUE(arc->basis);
        expect_near(centre_of(*arc), Eigen::Vector3d(0.5, 0.5, 0));
    }
}
