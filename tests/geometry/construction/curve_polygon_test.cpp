/*
 * Pins down how circles, ellipses, lines, edges and loops are turned into point lists, and how
 * point trims become curve parameters. Tables of cases give the expected point counts and error
 * texts, while separate tests look at single points, where orientation, sense, placement and
 * joining show. Settings decide the segment count unless a call or an edge brings its own, so
 * cases run against settings of their own. Expected sizes count points, which on an open or closed
 * curve alike is one more than the segments.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "construction/curve_trims.h"
#include "geometry/construction/curve_items.h"

using namespace kestrum::geom;
using namespace kestrum::geom::curve_test;

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

Eigen::Vector3d on_unit_circle(double angle) { return {std::cos(angle), std::sin(angle), 0.0}; }

// One row of the table below. The callable gets the settings by reference, so that a case can
// change them before it builds its polygon.
struct polygon_case {
    std::string name;
    std::function<std::vector<point3>(settings&)> make;
    std::size_t points;
    // Checked when set: the first and the last point.
    std::optional<Eigen::Vector3d> first;
    std::optional<Eigen::Vector3d> last;
};

} // namespace

TEST(curve_polygon, point_counts_and_ends) {
    // A count n of 0 leaves the choice to the settings. Infinite bounds on both sides, like equal
    // bounds, stand for a full turn.
    const auto arc = [](double u0, double u1, int n = 0, double radius = 1.0) {
        return [=](settings& s) { return a_circle(radius)->to_polygon(s, u0, u1, n); };
    };
    // Sets the count per full turn before the wrapped case runs. A part of a turn gets its share:
    // 16 over a quarter arc is 4 segments, hence 5 points.
    const auto with_circle_segments = [](int c, std::function<std::vector<point3>(settings&)> f) {
        return [=](settings& s) {
            s.get<sd::CircleSegments>().value = c;
            return f(s);
        };
    };
    // The trims sit at angles pi / 2 and 0. Against the sense the edge takes the short quarter, 18
    // segments; along it the edge goes the long way round through three quarters, 53 segments.
    // Both start at (0, 1).
    const auto unit_arc_edge = [](std::optional<bool> sense) {
        return [=](settings& s) { return an_edge(a_circle(1.0), point(0, 1), point(1, 0), sense)->to_polygon(s); };
    };
    const std::vector<polygon_case> cases{
        {"unit circle", arc(-inf, inf), 72, on_unit_circle(0), on_unit_circle(0)},
        {"small circle, angular limit", arc(-inf, inf, 0, 0.01), 14, {}, {}},
        {"equal bounds are a full turn", arc(1.0, 1.0), 72, on_unit_circle(1.0), on_unit_circle(1.0)},
        {"two circle segments count as three", with_circle_segments(2, arc(0, 0)), 4, {}, {}},
        {"one circle segment counts as three", with_circle_segments(1, arc(0, 0)), 4, {}, {}},
        {"circle segments not above zero fall through", with_circle_segments(0, arc(0, 0)), 72, {}, {}},
        {"quarter arc, circle segments 16", with_circle_segments(16, arc(0, pi / 2)), 5, on_unit_circle(0),
         on_unit_circle(pi / 2)},
        {"explicit count wins", with_circle_segments(16, arc(0, pi / 2, 7)), 8, {}, {}},
        {"through angle zero", arc(3 * pi / 2, pi / 2), 37, on_unit_circle(3 * pi / 2), on_unit_circle(pi / 2)},
        {"negative start", arc(-pi / 2, pi / 2, 4), 5, on_unit_circle(-pi / 2), on_unit_circle(pi / 2)},
        {"more than one turn", arc(-6, 6), 136, on_unit_circle(-6), on_unit_circle(6)},
        {"edge against its sense", unit_arc_edge(false), 19, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(1, 0, 0)},
        {"edge along its sense", unit_arc_edge(true), 54, Eigen::Vector3d(0, 1, 0), Eigen::Vector3d(1, 0, 0)},
        {"linear deflection above the radius",
         [](settings& s) {
             // With a deflection of twice the radius the circle must still come out as four
             // segments, five points, and not collapse.
             s.get<sd::MesherLinearDeflection>().value = 2.0;
             s.get<sd::MesherAngularDeflection>().value = 0.0;
             return a_circle(1.0)->to_polygon(s, 0, 0, 0);
         },
         5, {}, {}},
        {"line, no count", [](settings& s) { return make<line>()->to_polygon(s, -1, 2, 0); }, 2,
         Eigen::Vector3d(0, 0, -1), Eigen::Vector3d(0, 0, 2)},
        {"line, one segment", [](settings& s) { return make<line>()->to_polygon(s, 0, 1, 1); }, 2, {}, {}},
        {"line, five segments", [](settings& s) { return make<line>()->to_polygon(s, 0, 5, 5); }, 6, {},
         Eigen::Vector3d(0, 0, 5)},
        {"straight edge, three segments",
         [](settings& s) {
             // An edge's own segments value gives the count here, since this to_polygon takes no
             // count argument.
             auto e = segment(point(0, 0), point(3, 0));
             e->segments = 3;
             return e->to_polygon(s);
         },
         4, Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(3, 0, 0)},
        {"straight edge, one segment",
         [](settings& s) {
             auto e = segment(point(0, 0), point(3, 0));
             e->segments = 1;
             return e->to_polygon(s);
         },
         2, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New settings for each case keep a changed deflection or segment count from reaching the
        // next one.
        settings s;
        const std::vector<point3> points = c.make(s);
        // A wrong size ends the whole test at this case, which also keeps front and back below
        // from being called on an empty list.
        ASSERT_EQ(points.size(), c.points);
        if (c.first) {
            expect_near(points.front().ccomponents(), *c.first);
        }
        if (c.last) {
            expect_near(points.back().ccomponents(), *c.last);
        }
    }
}

TEST(curve_polygon, conic_points_lie_on_their_arc) {
    settings s;
    const auto through_zero = a_circle(1.0)->to_polygon(s, 3 * pi / 2, pi / 2, 0);
    // The arc covers half a turn in 36 segments of pi / 36. Point 18 is therefore pi / 2 past the
    // start at 3 * pi / 2, which is angle zero.
    expect_near(through_zero[18].ccomponents(), Eigen::Vector3d(1, 0, 0));

    const auto quarter = a_circle(1.0)->to_polygon(s, 0, pi / 2, 4);
    for (std::size_t i = 0; i < quarter.size(); ++i) {
        expect_near(quarter[i].ccomponents(), on_unit_circle(i * pi / 8));
    }

    // With radius 2 along x and radius2 1 along y, the halfway parameter pi / 2 must land on (0,
    // 1). The placement then lifts the points to z = 5.
    auto e = make<ellipse>();
    e->radius = 2.0;
    e->radius2 = 1.0;
    e->matrix = translated(0, 0, 5);
    const auto half = e->to_polygon(s, 0, pi, 2);
    expect_near(half[0].ccomponents(), Eigen::Vector3d(2, 0, 5));
    expect_near(half[1].ccomponents(), Eigen::Vector3d(0, 1, 5));
    expect_near(half[2].ccomponents(), Eigen::Vector3d(-2, 0, 5));
}

// Identities are compared between neighbours only. The first and last of the four points share a
// place on the circle, and that pair is not compared here.
TEST(curve_polygon, every_point_is_new) {
    settings s;
    const auto points = a_circle(1.0)->to_polygon(s, 0, 0, 3);
    for (std::size_t i = 1; i < points.size(); ++i) {
        EXPECT_NE(points[i].identity, points[i - 1].identity);
    }
}

// Blank trims on a circle mean the full turn, and an unset sense runs forward. With a false sense
// the same points come in reverse order, so backward[0] matches forward[71]. The step is 2 * pi /
// 71 because 72 points enclose 71 segments.
TEST(curve_polygon, full_circle_edges_follow_their_sense) {
    settings s;
    const auto forward = an_edge(a_circle(1.0), boost::blank(), boost::blank())->to_polygon(s);
    const auto backward = an_edge(a_circle(1.0), boost::blank(), boost::blank(), false)->to_polygon(s);
    ASSERT_EQ(forward.size(), 72u);
    ASSERT_EQ(backward.size(), 72u);
    expect_near(forward[1].ccomponents(), on_unit_circle(2 * pi / 71));
    for (std::size_t i = 0; i < forward.size(); ++i) {
        expect_near(backward[i].ccomponents(), forward[forward.size() - 1 - i].ccomponents());
    }
}

TEST(curve_polygon, straight_edges_take_orientation_and_placement) {
    settings s;
    auto e = segment(point(0, 0), point(2, 0));
    e->segments = 2;
    // A false orientation reverses the finished list, so the edge from x = 0 to x = 2 begins at x
    // = 2. The placement still applies to every point.
    e->orientation = false;
    e->matrix = translated(0, 0, 1);
    const auto points = e->to_polygon(s);
    ASSERT_EQ(points.size(), 3u);
    expect_near(points[0].ccomponents(), Eigen::Vector3d(2, 0, 1));
    expect_near(points[1].ccomponents(), Eigen::Vector3d(1, 0, 1));
    expect_near(points[2].ccomponents(), Eigen::Vector3d(0, 0, 1));
}

TEST(curve_polygon, nested_trims_apply_only_the_curve_and_the_outermost_placement) {
    settings s;
    // The inner trimmed curve's trims, sense and placement play no part.
    auto inner = an_edge(a_circle(1.0, translated(10, 0, 0)), 0.0, 1.0, false);
    inner->matrix = translated(0, 100, 0);
    auto outer = an_edge(inner, point(10, 1), point(9, 0));
    outer->matrix = translated(0, 0, 7);
    const auto points = outer->to_polygon(s);
    // On the circle around (10, 0) the outer trims are at angles pi / 2 and pi, a quarter turn of
    // 18 segments, so point 9 sits at 3 * pi / 4. Had the inner placement counted, y would be off
    // by 100.
    ASSERT_EQ(points.size(), 19u);
    expect_near(points.front().ccomponents(), Eigen::Vector3d(10, 1, 7));
    expect_near(points[9].ccomponents(), Eigen::Vector3d(10 + std::cos(3 * pi / 4), std::sin(3 * pi / 4), 7));
    expect_near(points.back().ccomponents(), Eigen::Vector3d(9, 0, 7));
}

// The line runs along z through (1, 1). The trim point (5, 5, 2) falls on it at parameter 2,
// losing its distance from the axis, while the number 4.0 is taken as a parameter directly. Both
// ends thus lie on the line.
TEST(curve_polygon, line_trims_project_onto_the_axis) {
    settings s;
    auto l = make<line>();
    l->matrix = translated(1, 1, 0);
    const auto points = an_edge(l, point(5, 5, 2), 4.0)->to_polygon(s);
    ASSERT_EQ(points.size(), 2u);
    expect_near(points[0].ccomponents(), Eigen::Vector3d(1, 1, 2));
    expect_near(points[1].ccomponents(), Eigen::Vector3d(1, 1, 4));
}

TEST(curve_polygon, loops_join_and_close_within_precision) {
    settings s;
    // 0.25 and the coordinates 1 and 1.25 are exact in binary, so the distances that equal the
    // precision do so without rounding. The two comparisons differ at that value: a joint is
    // merged only below it, while a loop already counts as closed at it.
    s.get<sd::Precision>().value = 0.25;
    const auto a = point(0, 0);
    const auto b = point(1, 0);
    const auto c = point(1, 1);
    const auto d = point(0.25, 0);

    // Shared joints appear once; the last point lies exactly 0.25 from the first.
    auto touching = loop_of({segment(a, b), segment(b, c), segment(c, d)});
    touching->closed = true;
    const auto p = touching->to_polygon(s);
    ASSERT_EQ(p.size(), 4u);
    expect_near(p.back().ccomponents(), Eigen::Vector3d(0.25, 0, 0));

    // A joint exactly 0.25 apart keeps both points; a gap above it closes with the first point.
    auto apart = loop_of({segment(a, b), segment(point(1.25, 0), c)});
    apart->closed = true;
    const auto q = apart->to_polygon(s);
    ASSERT_EQ(q.size(), 5u);
    expect_near(q[1].ccomponents(), Eigen::Vector3d(1, 0, 0));
    expect_near(q[2].ccomponents(), Eigen::Vector3d(1.25, 0, 0));
    // The closing point carries the identity of the first one, so it is recognisable as the same
    // point and not merely one at the same place.
    EXPECT_EQ(q.back().identity, q.front().identity);
    expect_near(q.back().ccomponents(), q.front().ccomponents());

    // Within the tolerance a joint is dropped and a closed loop is not closed again.
    auto near = loop_of({segment(a, b), segment(point(1.1, 0), c), segment(c, point(0.1, 0))});
    near->closed = true;
    // Reversal happens on the joined list: the four points kept run from (0, 0) to (0.1, 0), and
    // come out starting at (0.1, 0).
    near->orientation = false;
    near->matrix = translated(0, 0, 3);
    const auto r = near->to_polygon(s);
    ASSERT_EQ(r.size(), 4u);
    expect_near(r.front().ccomponents(), Eigen::Vector3d(0.1, 0, 3));
    expect_near(r.back().ccomponents(), Eigen::Vector3d(0, 0, 3));
}

// Each row pairs a failing call with its exact message. The spline rows show that an unsupported
// curve type is reported ahead of infinite bounds, and that a point trim on a spline fails in the
// projection, before any polygon is attempted. Explicit counts of 1000001 are one above the
// ceiling of a million.
TEST(curve_polygon, refusals) {
    const std::string infinite = "Cannot represent infinite curve segment";
    const std::string too_many = "Too many curve segments requested";
    auto spline = make<bspline_curve>();
    auto offset = make<offset_curve>();
    const std::vector<std::pair<std::function<void(settings&)>, std::string>> cases{
        {[](settings& s) { make<line>()->to_polygon(s, -inf, inf, 0); }, infinite},
        {[](settings& s) { a_circle(1)->to_polygon(s, inf, inf, 0); }, infinite},
        {[](settings& s) { a_circle(1)->to_polygon(s, 0, not_a_number, 0); }, infinite},
        {[](settings& s) { make<line>()->to_polygon(s, not_a_number, 1, 0); }, infinite},
        {[=](settings& s) { spline->to_polygon(s, 0, 1, 0); }, "Polygonal approximation not implemented on this curve type"},
        {[=](settings& s) { spline->to_polygon(s, -inf, inf, 0); }, "Polygonal approximation not implemented on this curve type"},
        {[=](settings& s) { an_edge(spline, 0.0, 1.0)->to_polygon(s); }, "Polygonal approximation not implemented on this curve type"},
        {[=](settings& s) { an_edge(spline, point(0, 0), point(1, 0))->to_polygon(s); },
         "Cartesian trim point projection is not implemented for B-spline curves"},
        {[=](settings& s) { an_edge(offset, point(0, 0), point(1, 0))->to_polygon(s); }, "Unbounded or unsupported curve trim"},
        {[](settings& s) { an_edge(make<line>(), boost::blank(), 1.0)->to_polygon(s); }, "Unbounded or unsupported curve trim"},
        {[](settings& s) { an_edge(nullptr, 0.0, 1.0)->to_polygon(s); }, "Unsupported curve basis"},
        {[](settings& s) { an_edge(point(0, 0), 0.0, 1.0)->to_polygon(s); }, "Unsupported curve basis"},
        {[](settings& s) { an_edge(an_edge(nullptr, 0.0, 1.0), 0.0, 1.0)->to_polygon(s); }, "Unsupported curve basis"},
        {[](settings& s) { loop_of({segment(point(0, 0), point(1, 0)), nullptr})->to_polygon(s); }, "Unsupported curve basis"},
        // The segment ceiling, by every way of asking.
        {[](settings& s) { make<line>()->to_polygon(s, 0, 1, 1000001); }, too_many},
        {[](settings& s) { a_circle(1)->to_polygon(s, 0, 0, 1000001); }, too_many},
        {[](settings& s) {
             s.get<sd::CircleSegments>().value = 2000000;
             a_circle(1)->to_polygon(s, 0, 0, 0);
         },
         too_many},
        {[](settings& s) {
             // An angular step of 1e-7 asks for about 63 million segments on a full turn.
             s.get<sd::MesherAngularDeflection>().value = 1e-7;
             a_circle(1)->to_polygon(s, 0, 0, 0);
         },
         too_many},
        {[](settings& s) {
             auto e = segment(point(0, 0), point(1, 0));
             e->segments = 1000001;
             e->to_polygon(s);
         },
         too_many},
        {[](settings& s) {
             auto e = an_edge(a_circle(1), boost::blank(), boost::blank());
             e->segments = 1000001;
             e->to_polygon(s);
         },
         too_many},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        settings s;
        EXPECT_EQ(error_text([&] { cases[i].first(s); }), cases[i].second);
        // The case runs a second time to check the exception's type, on settings that its first
        // run has not altered.
        settings fresh;
        EXPECT_THROW(cases[i].first(fresh), std::runtime_error);
    }
}

TEST(curve_polygon, a_loop_counts_the_points_of_all_its_edges_against_the_ceiling) {
    // Each call makes its own points, so neighbouring edges meet by equal coordinates and not by a
    // shared point object.
    const auto straight = [](double x0, double x1, std::int32_t segments) {
        auto e = segment(point(x0, 0), point(x1, 0));
        e->segments = segments;
        return e;
    };
    settings s;
    // Ten full circles of a million segments each, refused before any point is made.
    s.get<sd::CircleSegments>().value = 1000000;
    std::vector<std::shared_ptr<edge>> circles;
    for (int i = 0; i < 10; ++i) {
        circles.push_back(an_edge(a_circle(1), 0.0, 2 * pi));
    }
    EXPECT_EQ(error_text([&] { loop_of(circles)->to_polygon(s); }), "Too many curve segments requested");
    // 400000 and 600001 segments add up to 1000001. In the small loop, 401 and 601 points share
    // one joint, which leaves 1001.
    const settings unset;
    // Each edge alone is within the ceiling; together they are one segment over it.
    EXPECT_EQ(error_text([&] { loop_of({straight(0, 1, 400000), straight(1, 2, 600001)})->to_polygon(unset); }),
              "Too many curve segments requested");
    // Edges that go on from each other share their joints.
    EXPECT_EQ(loop_of({straight(0, 1, 400), straight(1, 2, 600)})->to_polygon(unset).size(), 1001u);
}

TEST(curve_parameter, trims_to_parameters) {
    auto e = make<ellipse>();
    e->radius = 2.0;
    e->radius2 = 1.0;
    EXPECT_DOUBLE_EQ(impl::curve_parameter(e.get(), point(0, 1)), pi / 2);
    // Seen from the circle's centre at (1, 0), the origin lies at (-1, 0), which is angle pi. The
    // placement is undone before the angle is taken.
    EXPECT_DOUBLE_EQ(impl::curve_parameter(a_circle(1, translated(1, 0, 0)).get(), point(0, 0)), pi);
    // A numeric trim is returned as it is and needs no curve. Only a point trim has to be
    // projected, so only that one fails on a null curve.
    EXPECT_DOUBLE_EQ(impl::curve_parameter(nullptr, 0.5), 0.5);
    EXPECT_EQ(error_text([] { impl::curve_parameter(nullptr, point(0, 0)); }),
              "Point projection not implemented on this geometry type");
    EXPECT_EQ(error_text([] { impl::curve_parameter(point(0, 0).get(), point(0, 0)); }),
              "Point projection not implemented on this geometry type");
    EXPECT_EQ(error_text([] { impl::curve_parameter(a_circle(1).get(), boost::blank()); }),
              "Unbounded or unsupported curve trim");
}
