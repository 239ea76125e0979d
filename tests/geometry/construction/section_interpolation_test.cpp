/*
 * Exercises the steps beneath make_loft directly: blending two profiles at a distance along the
 * directrix, choosing the section's frame, and pairing boundary vertices with their tags. The
 * blend class below assembles the context these steps read, and its log lets a test see what was
 * reported. Two kinds of failure are kept apart: profiles that do not correspond give a null
 * section and a logged code, while edges that cannot be paired throw.
 */
#include "construction/section_interpolation.h"

#include <gtest/gtest.h>

#include "construction/tagged_boundaries.h"
#include "geometry/construction/loft_items.h"
#include "geometry/construction/span_functions.h"
#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/logger.h"

namespace kestrum::geom::curve_test {
namespace {

// Two profiles at 0 and 10 on a straight directrix, blended without making them compatible first,
// as make_loft never would.
class blend {
public:
    // The context stores the addresses of this object's own log, settings and evaluator, so a
    // blend has to stay where it was built; a copy would still point into the original.
    blend(std::shared_ptr<geom_item> lower, std::shared_ptr<geom_item> upper)
        : evaluator_(settings_, test::span_of(100, std::make_shared<test::straight_span>()), logger::root()) {
        // One entry more than there are sections: the infinity follows the last section's distance
        // and leaves the range beyond 10 without an end.
        context_.distances = {0, 10, std::numeric_limits<double>::infinity()};
        cross_section a;
        a.profile = std::move(lower);
        cross_section b;
        b.distance = 10;
        b.profile = std::move(upper);
        context_.sections = {a, b};
        context_.log = &log;
        context_.conversion = &settings_;
        context_.evaluator = &evaluator_;
    }

    // u is the distance along the directrix: 0 lies on the lower profile and 5 halfway to the
    // upper one.
    std::shared_ptr<geom_item> at(double u) { return impl::interpolate_section(context_, u, 10); }

    test::buffered_logger log;

private:
    // Must be declared before evaluator_, whose initialiser uses it; members are built in
    // declaration order.
    settings settings_;
    function_item_evaluator evaluator_;
    impl::loft_context context_;
};

// Replaces the edge with a copy before changing it, so other holders of that edge keep their
// segment count. The loop itself is modified and returned. The index counts from 0 and is not
// checked.
std::shared_ptr<loop> with_segments(std::shared_ptr<loop> l, int index, int segments) {
    l->children[index] = std::make_shared<edge>(*l->children[index]);
    l->children[index]->segments = segments;
    return l;
}

TEST(section_interpolation, profiles_that_do_not_correspond_give_no_section) {
    auto closed = square(1);
    closed->closed = true;
    auto tagged_square = square(2);
    tagged_square->vertex_tags = std::vector<std::string>{"a", "b", "c", "d", "e"};
    // Every pair breaks one rule of correspondence: the number of loops, the closed flag, the
    // presence of tags on just one side, and a tag used at two separate vertices.
    const std::vector<std::tuple<std::shared_ptr<geom_item>, std::shared_ptr<geom_item>, std::string, std::string>> cases = {
        {face_of({square(2), square(1)}), face_of({square(2), square(1), square(0.5)}), "GEO041",
         "Mismatching number of face boundaries: 2 vs 3"},
        {square(1), closed, "GEO043", "Mismatching closed property on loops"},
        {square(1), tagged_square, "GEO044", "Mismatching availability tags on loops"},
        {tagged({0, 1}, {"a", "b"}), tagged({0, 1}, {"b", "b"}), "GEO046", "Duplicate tag 'b' on loft profile"},
    };
    for (const auto& [lower, upper, code, text] : cases) {
        blend b(lower, upper);
        EXPECT_EQ(b.at(5), nullptr);
        test::expect_reported(b.log, code, text);
    }
}

TEST(section_interpolation, edges_that_cannot_be_matched_throw) {
    blend counts(square(1), polyline({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}));
    EXPECT_EQ(error_text([&] { counts.at(5); }), "Loft interpolation requires corresponding edge counts");
    // Index 2 is the third edge, which the message counts from 1 as edge 3.
    blend samples(with_segments(square(1), 2, 4), with_segments(square(2), 2, 5));
    EXPECT_EQ(error_text([&] { samples.at(5); }), "Loft edge sampling counts differ at edge 3");
    blend equal_counts(with_segments(square(1), 2, 4), with_segments(square(2), 2, 4));
    const auto section = std::static_pointer_cast<loop>(equal_counts.at(5));
    ASSERT_NE(section, nullptr);
    // The three plain edges give one edge each and the sampled one gives four, seven in total.
    EXPECT_EQ(section->children.size(), 3u + 4u);
}

TEST(section_interpolation, first_section_shares_the_profile_boundaries) {
    const auto lower = face_of({square(1)});
    blend b(lower, face_of({square(2)}));
    const auto first = std::static_pointer_cast<face>(b.at(0));
    // The section is a new face over the same loop objects, so the placement it carries does not
    // alter the caller's profile.
    ASSERT_NE(first, lower);
    EXPECT_EQ(first->children, lower->children);
    // Placed by the directrix frame: the profile's x along the directrix's y, its normal along x.
    const Eigen::Matrix4d& m = first->matrix->ccomponents();
    expect_near(m.block<3, 1>(0, 0), {0, 1, 0});
    expect_near(m.block<3, 1>(0, 2), {1, 0, 0});
}

TEST(section_interpolation, frames_fall_back_when_the_reference_is_vertical) {
    Eigen::Matrix3d orientation = Eigen::Matrix3d::Identity();
    const Eigen::Matrix4d directrix = Eigen::Matrix4d::Identity();
    // The reference has length 2 and points along z, yet the columns must come out as unit vectors
    // forming a right-handed frame: (0,1,0) x (0,0,1) = (1,0,0), the directrix's own x axis.
    const Eigen::Matrix3d f = impl::section_frame(orientation, Eigen::Vector3d(0, 0, 2), directrix);
    expect_near(f.col(0), {0, 1, 0});
    expect_near(f.col(1), {0, 0, 1});
    expect_near(f.col(2), {1, 0, 0});
}

TEST(section_interpolation, closed_tagged_boundaries_give_tag_i_to_position_i) {
    auto ring = square(1);
    ring->closed = true;
    const auto [points, sets] = impl::boundary_vertices(ring, std::vector<std::string>{"a", "b", "c", "d"});
    ASSERT_EQ(points.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // Position i is the end of edge i, not its start, so tag a belongs to the second corner of
        // the ring. The point object itself is returned.
        EXPECT_EQ(points[i], std::get<std::shared_ptr<point3>>(ring->children[i]->end));
        EXPECT_EQ(sets[i], (std::set<std::string>{std::string(1, static_cast<char>('a' + i))}));
    }
    // A closed loop of four edges has four vertices, so a fifth tag has nowhere to go and is
    // refused.
    EXPECT_EQ(error_text([&] { impl::boundary_vertices(ring, std::vector<std::string>{"a", "b", "c", "d", "e"}); }),
              "Profile vertex and tag counts differ");
    // The second and third points coincide at 1. They merge into one vertex that carries both
    // tags, so four points become three.
    const auto open = tagged({0, 1, 1, 2}, {"a", "b", "x", "c"});
    const auto [open_points, open_sets] = impl::boundary_vertices(open, open->vertex_tags);
    ASSERT_EQ(open_points.size(), 3u);
    EXPECT_EQ(open_sets[1], (std::set<std::string>{"b", "x"}));
}

} // namespace
} // namespace kestrum::geom::curve_test
