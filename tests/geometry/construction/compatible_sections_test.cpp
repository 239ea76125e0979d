/*
 * Checks how make_compatible_sections prepares the sections of a loft, either returning a new loft
 * whose boundaries and edges correspond or refusing with a text that names the mismatch. The
 * refusals are a table of small lofts, run through error_text and compared as whole strings. The
 * other tests read the returned loft: the outer boundary comes first, a curved edge is cut into
 * straight ones unless both sections share it, and segment counts are written to copies, so the
 * input keeps its own.
 */
#include <gtest/gtest.h>

#include "geometry/construction/loft_items.h"

namespace kestrum::geom::curve_test {
namespace {

std::shared_ptr<edge> arc(double radius, double from, double to, std::shared_ptr<circle> basis = nullptr) {
    return an_edge(basis ? basis : a_circle(radius), from, to);
}

TEST(compatible_sections, refusals_name_what_does_not_correspond) {
    const auto on_cylinder = face_of({square(1)});
    on_cylinder->basis = make<cylinder>();
    const auto closed_flag = square(1);
    closed_flag->closed = true;
    auto tagged_arc = loop_of({arc(1, 0, 1)});
    // Two tags for one open edge, one for each end. tagged_line carries the same tags, so that the
    // pair passes the comparison of tags and reaches the refusal for curved boundaries.
    tagged_arc->vertex_tags = std::vector<std::string>{"a", "b"};
    auto tagged_line = polyline({{1, 0, 0}, {0, 1, 0}}, false);
    tagged_line->vertex_tags = std::vector<std::string>{"a", "b"};
    const auto reversed_edge = square(1);
    // The edge is copied before it is turned round, so that nothing else holding the same edge
    // changes with it. Index 1 appears as edge 2 in the expected text, which counts from one.
    reversed_edge->children[1] = std::make_shared<edge>(*reversed_edge->children[1]);
    reversed_edge->children[1]->orientation = false;
    // A full turn whose seam lies at the angle start. Seams at 0 and 0.1 do not meet, and a false
    // sense runs the other way round, which gives the two closed-edge refusals below.
    const auto circle_at = [](double start, bool sense = true) {
        return loop_of({an_edge(a_circle(1), start, start + 2 * pi, sense)});
    };
    const std::vector<std::pair<std::shared_ptr<loft>, std::string>> cases = {
        {loft_of({}), "Loft has no sections"},
        {loft_of({square(1), face_of({square(1)})}), "Incompatible loft section types: expected corresponding faces or loops"},
        {loft_of({face_of({square(1)}), square(1)}), "Incompatible loft section types: expected corresponding faces or loops"},
        {loft_of({square(1), make<circle>()}), "Incompatible loft section types: expected corresponding faces or loops"},
        {loft_of({face_of({square(1)}), on_cylinder}), "Loft sections must be planar"},
        {loft_of({face_of({square(2)}), face_of({square(2), square(1)})}), "Loft profile boundary counts differ"},
        {loft_of({face_of({square(1)}), face_of({})}), "Loft profile boundary counts differ"},
        {loft_of({square(1), closed_flag}), "Incompatible loft boundary 1: tags, closure, exterior or orientation differ"},
        {loft_of({square(1), tagged_line}), "Incompatible loft boundary 1: tags, closure, exterior or orientation differ"},
        {loft_of({square(1), polyline({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}})}),
         "Loft boundary 1 edge counts differ without corresponding tags"},
        {loft_of({tagged_line, tagged_arc}), "Curved loft boundaries with vertex tags are not supported"},
        {loft_of({square(1), reversed_edge}), "Loft boundary 1 edge 2 orientations differ"},
        {loft_of({circle_at(0), circle_at(0.1)}), "Loft closed-edge seams or sweep directions do not correspond"},
        {loft_of({circle_at(0), circle_at(0, false)}), "Loft closed-edge seams or sweep directions do not correspond"},
    };
    for (const auto& [l, text] : cases) {
        EXPECT_EQ(error_text([&l = l] { l->make_compatible_sections(settings()); }), text);
    }
    // A start at 2 * pi is the same point as a start at 0, so the seams meet and the loft is
    // accepted although the parameters differ by a whole turn.
    EXPECT_EQ(error_text([&] { loft_of({circle_at(0), circle_at(2 * pi)})->make_compatible_sections(settings()); }),
              "no exception");
}

TEST(compatible_sections, boundary_numbers_follow_the_outer_first_order) {
    auto hole = square(0.5);
    hole->exterior = false;
    auto outer = square(2);
    outer->exterior = true;
    auto other_hole = polyline({{0, 0, 0}, {0.1, 0, 0}, {0, 0.1, 0}});
    other_hole->exterior = false;
    // The first face lists its hole before the outer loop and the second after it; both come back
    // with the outer loop first.
    const auto compatible = loft_of({face_of({hole, outer}), face_of({outer, hole})})->make_compatible_sections(settings());
    for (const auto& section : compatible->children) {
        const auto& loops = std::static_pointer_cast<face>(section)->children;
        ASSERT_EQ(loops.size(), 2u);
        EXPECT_EQ(loops[0]->exterior, true);
        EXPECT_EQ(loops[1]->exterior, false);
    }
    // The hole is the second boundary in the first section's order.
    EXPECT_EQ(error_text([&] {
                  loft_of({face_of({hole, outer}), face_of({outer, other_hole})})->make_compatible_sections(settings());
              }),
              "Loft boundary 2 edge counts differ without corresponding tags");
}

TEST(compatible_sections, curved_edges_are_sampled_unless_shared) {
    // A straight edge facing an arc: both become three straight segments.
    const auto straight = polyline({{1, 0, 0}, {0, 1, 0}}, false);
    const auto curved = loop_of({arc(1, 0, pi / 2)});
    const auto sampled = loft_of({straight, curved})->make_compatible_sections(settings());
    for (const auto& section : sampled->children) {
        const auto& edges = std::static_pointer_cast<loop>(section)->children;
        ASSERT_EQ(edges.size(), 3u);
        for (const auto& e : edges) {
            EXPECT_EQ(e->basis, nullptr);
            EXPECT_EQ(e->segments, 1);
        }
    }
    // One arc shared by both sections stays an arc with the segment count of its polygon.
    const auto shared = arc(1, 0, pi / 2);
    // The two loops are different objects holding one edge pointer. The result still refers to the
    // same circle, but its edges are new, because the count 18 is written to them.
    const auto kept = loft_of({loop_of({shared}), loop_of({shared})})->make_compatible_sections(settings());
    for (const auto& section : kept->children) {
        const auto& edges = std::static_pointer_cast<loop>(section)->children;
        ASSERT_EQ(edges.size(), 1u);
        EXPECT_EQ(edges[0]->basis, shared->basis);
        EXPECT_EQ(edges[0]->segments, 18);
        EXPECT_NE(edges[0], shared);
    }
    // The input is untouched.
    EXPECT_EQ(shared->segments, 0);
    EXPECT_EQ(straight->children.size(), 1u);
}

TEST(compatible_sections, a_single_loop_gets_its_own_segment_counts) {
    // With one section there is nothing to correspond with, yet the loop is still copied and its
    // straight edges get a count of 1 instead of being passed through.
    const auto only = square(1);
    const auto compatible = loft_of({only})->make_compatible_sections(settings());
    ASSERT_EQ(compatible->children.size(), 1u);
    const auto l = std::static_pointer_cast<loop>(compatible->children[0]);
    EXPECT_NE(l, only);
    ASSERT_EQ(l->children.size(), 4u);
    for (const auto& e : l->children) {
        EXPECT_EQ(e->segments, 1);
    }
}

} // namespace
} // namespace kestrum::geom::curve_test
