/*
 * Checks how the corners of a loop of straight edges are rounded with arcs. An arc takes radius /
 * tan(angle / 2) from both edges of its corner, where the angle is the one between the edges, and
 * an edge between two corners must have room for both. Corners that do not fit stay sharp and are
 * counted in one message on the root logger, so the tests watch that logger along with the
 * resulting edges.
 */
#include <cmath>

#include <Eigen/Geometry>

#include <gtest/gtest.h>

#include "geometry/construction/loft_items.h"
#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/logger.h"
#include "kestrum/loop_fillets.h"

namespace kestrum::geom::curve_test {
namespace {

// The result refers into the point object, which must outlive it. A parameter trim throws
// std::bad_variant_access.
const Eigen::Vector3d& loop_fillets_at(const trim& t) { return std::get<std::shared_ptr<point3>>(t)->ccomponents(); }

// The root logger's messages while the guard lives.
class root_messages {
public:
    // With both streams null the messages stay in the logger's own buffer, where messages() reads
    // them.
    root_messages() {
        logger::root().clear();
        logger::root().output_format(logger::plain);
        logger::root().set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
    }
    ~root_messages() { logger::root().clear(); }
    std::vector<test::logged> messages() const { return test::messages(logger::root()); }
};

TEST(loop_fillets, closed_square_gets_eight_edges) {
    const root_messages log;
    const auto l = fillet_loop(square(1), 0.1, 1e-9);
    ASSERT_EQ(l->children.size(), 8u);
    // Arcs stand at the even places and the shortened straight edges at the odd ones. The edge
    // before arc 0 is the last one, 7, hence (i + 7) % 8.
    for (std::size_t i = 0; i < 8; i += 2) {
        const auto& arc = *l->children[i];
        const auto& arc_circle = dynamic_cast<const circle&>(*arc.basis);
        EXPECT_DOUBLE_EQ(arc_circle.radius, 0.1);
        EXPECT_FALSE(arc.sense.has_value());
        // The straight edge before the arc was shortened; its end is the arc's start.
        EXPECT_EQ(std::get<std::shared_ptr<point3>>(arc.start), std::get<std::shared_ptr<point3>>(l->children[(i + 7) % 8]->end));
        // Pointers are compared, not coordinates: an arc and its neighbours share the point object
        // where they meet.
        EXPECT_EQ(std::get<std::shared_ptr<point3>>(arc.end), std::get<std::shared_ptr<point3>>(l->children[i + 1]->start));
        // At a right angle the tangent length equals the radius, so 1 - 2 * 0.1 = 0.8 of the side
        // is left.
        EXPECT_NEAR((loop_fillets_at(l->children[i + 1]->end) - loop_fillets_at(l->children[i + 1]->start)).norm(), 0.8, 1e-12);
    }
    // The first arc rounds the corner (-0.5, -0.5): its centre lies 0.1·√2 inside along the bisector.
    const auto& first = dynamic_cast<const circle&>(*l->children[0]->basis);
    expect_near(first.matrix->ccomponents().block<3, 1>(0, 3), Eigen::Vector3d(-0.4, -0.4, 0));
    // The axis points to +z, so the arc turns the same way as the counter-clockwise square.
    expect_near(first.matrix->ccomponents().block<3, 1>(0, 2), Eigen::Vector3d(0, 0, 1));
    EXPECT_TRUE(log.messages().empty());
}

TEST(loop_fillets, corners_too_tight_stay_sharp_and_are_counted) {
    const root_messages log;
    // Two corners would need 0.6 + 0.6 = 1.2 of a side that is 1 long, so all four are skipped and
    // the square keeps its four edges.
    const auto l = fillet_loop(square(1), 0.6, 1e-9);
    EXPECT_EQ(l->children.size(), 4u);
    // Every edge got its own end point object.
    EXPECT_NE(std::get<std::shared_ptr<point3>>(l->children[0]->end),
              std::get<std::shared_ptr<point3>>(l->children[1]->start));
    const auto found = log.messages();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].code, "GEO330");
    EXPECT_EQ(found[0].text, "Skipped 4 fillets with a radius exceeding the segment length on:");

    // 30 degrees between edges of 0.3: the tangent points would lie 0.373 from the corner.
    logger::root().clear();
    const double a = pi / 6;
    const auto narrow = polyline({{0.3, 0, 0}, {0, 0, 0}, {0.3 * std::cos(a), 0.3 * std::sin(a), 0}}, false);
    // 0.1 / tan(15 degrees) = 0.373 is more than the whole edge, so the corner is skipped although
    // it shares neither edge with another corner. The logger was cleared above, so the message
    // counts this call alone.
    EXPECT_EQ(fillet_loop(narrow, 0.1, 1e-9)->children.size(), 2u);
    const auto narrow_found = log.messages();
    ASSERT_EQ(narrow_found.size(), 1u);
    EXPECT_EQ(narrow_found[0].text, "Skipped 1 fillets with a radius exceeding the segment length on:");
}

TEST(loop_fillets, open_polylines_and_straight_corners) {
    const root_messages log;
    // The end edges of an open polyline offer their whole length to their only corner.
    const auto open = polyline({{-1, 0, 0}, {0, 0, 0}, {0, 2, 0}}, false);
    // The right angle takes 0.9 from both edges. The first is 1 long and keeps 0.1, from -1 to
    // -0.9; the second keeps 1.1.
    const auto rounded = fillet_loop(open, 0.9, 1e-9);
    ASSERT_EQ(rounded->children.size(), 3u);
    expect_near(loop_fillets_at(rounded->children[0]->start), {-1, 0, 0});
    expect_near(loop_fillets_at(rounded->children[0]->end), {-0.9, 0, 0});
    expect_near(loop_fillets_at(rounded->children[2]->end), {0, 2, 0});

    const auto straight = polyline({{0, 0, 0}, {1, 0, 0}, {2, 0, 0}}, false);
    // The middle point does not turn the line. It gets no arc and, unlike a corner that is too
    // tight, no message either.
    EXPECT_EQ(fillet_loop(straight, 0.1, 0.0)->children.size(), 2u);
    // Open by its flag although its ends meet: no corner at the first point.
    auto flagged = square(1);
    flagged->closed = false;
    // Four edges and three inner corners give 7, one less than for the closed square.
    EXPECT_EQ(fillet_loop(flagged, 0.1, 1e-9)->children.size(), 7u);
    EXPECT_TRUE(log.messages().empty());
}

// A 2 by 1 rectangle with radius 0.5 loses its short sides entirely, as 0.5 + 0.5 = 1, and keeps a
// piece of the long ones: four arcs and two sides. An edge that is used up must vanish and not
// remain with almost no length.
TEST(loop_fillets, tangent_points_that_use_up_an_edge_meet) {
    const root_messages log;
    // A turn about a slanted axis and a shift far from the origin.
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.9, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    // Near 2e6 neighbouring doubles are about 2.3e-10 apart, so a shifted edge of length 1 is no
    // longer exactly 1. A strict comparison with the tangent lengths could then skip corners that
    // just fit.
    const Eigen::Vector3d far(1e6, -2e6, 5e5);
    const auto moved = [&](std::vector<Eigen::Vector3d> corners, const Eigen::Matrix3d& m, const Eigen::Vector3d& shift) {
        for (auto& c : corners) {
            c = m * c + shift;
        }
        return corners;
    };
    const std::vector<Eigen::Vector3d> rectangle{{0, 0, 0}, {2, 0, 0}, {2, 1, 0}, {0, 1, 0}};
    const std::vector<Eigen::Vector3d> wide{{0, 0, 0}, {200, 0, 0}, {200, 100, 0}, {0, 100, 0}};
    const std::vector<Eigen::Vector3d> bend{{-1, 0, 0}, {0, 0, 0}, {0, 1, 0}};
    const Eigen::Matrix3d none = Eigen::Matrix3d::Identity();
    struct fit_case {
        std::vector<Eigen::Vector3d> corners;
        bool closed;
        double radius;
        std::size_t arcs;
        std::size_t sides;
    };
    const std::vector<fit_case> cases{
        {rectangle, true, 0.5, 4, 2},
        {wide, true, 50, 4, 2},
        {moved(rectangle, turn, Eigen::Vector3d::Zero()), true, 0.5, 4, 2},
        {moved(rectangle, turn, far), true, 0.5, 4, 2},
        {moved(wide, turn, far), true, 50, 4, 2},
        {moved(rectangle, none, far), true, 0.5, 4, 2},
        // A square with a radius of half its side becomes a circle of four arcs.
        {moved({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}, turn, far), true, 0.5, 4, 0},
        // The end edges of an open polyline offer their whole length: only the arc is left.
        {bend, false, 1, 1, 0},
        {moved(bend, turn, far), false, 1, 1, 0},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& c = cases[i];
        const auto l = fillet_loop(polyline(c.corners, c.closed), c.radius, 1e-9);
        ASSERT_EQ(l->children.size(), c.arcs + c.sides);
        std::size_t arcs = 0;
        for (std::size_t k = 0; k < l->children.size(); ++k) {
            const auto& e = *l->children[k];
            // Neighbours must meet in exactly equal coordinates, so that a vanished edge leaves no
            // gap. A closed loop also meets from its last edge to its first; an open one has
            // nothing after its last edge.
            if (c.closed || k + 1 < l->children.size()) {
                EXPECT_EQ(loop_fillets_at(e.end), loop_fillets_at(l->children[(k + 1) % l->children.size()]->start));
            }
            // Straight edges have no basis here, so a basis marks an arc.
            if (e.basis) {
                ++arcs;
                EXPECT_EQ(dynamic_cast<const circle&>(*e.basis).radius, c.radius);
            }
        }
        EXPECT_EQ(arcs, c.arcs);
        if (!c.closed) {
            // A tolerance of 0 asks for the original end points. For the bend the arc alone is
            // left, so its ends must be the polyline's own ends and not tangent points computed
            // close by.
            expect_near(loop_fillets_at(l->children.front()->start), c.corners.front(), 0.0);
            expect_near(loop_fillets_at(l->children.back()->end), c.corners.back(), 0.0);
        }
    }
    EXPECT_TRUE(log.messages().empty());
}

TEST(loop_fillets, parameter_trims_throw_before_anything_changes) {
    auto l = square(1);
    l->children.push_back(an_edge(a_circle(1), 0.0, 1.0));
    std::vector<std::shared_ptr<point3>> ends;
    for (const auto& e : l->children) {
        // The fifth edge ends at a parameter and holds no point, so a null pointer takes its
        // place; the comparison below stops at the first four.
        ends.push_back(std::get_if<std::shared_ptr<point3>>(&e->end) ? std::get<std::shared_ptr<point3>>(e->end) : nullptr);
    }
    EXPECT_THROW(fillet_loop(l, 0.1, 1e-9), std::bad_variant_access);
    ASSERT_EQ(l->children.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        // A run that failed halfway could have replaced or shortened earlier edges before reaching
        // the fifth. Same pointers and the same first corner show that the caller's loop was left
        // as it was.
        EXPECT_EQ(std::get<std::shared_ptr<point3>>(l->children[i]->end), ends[i]);
    }
    expect_near(loop_fillets_at(l->children[0]->start), {-0.5, -0.5, 0});
}

} // namespace
} // namespace kestrum::geom::curve_test
