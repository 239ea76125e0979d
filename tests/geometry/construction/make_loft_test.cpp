/*
 * Checks how a loft is built from cross sections at distances along a directrix. The sections are
 * ordered by distance and limited to the directrix domain, with a blended section where a limit
 * falls between two of them, and then placed on the curve. Refused input ends in one of two ways:
 * a thrown error, or a null result with one logged message. loft_along returns result and messages
 * together so that the tests can tell these apart.
 */
#include <gtest/gtest.h>

#include "geometry/construction/loft_items.h"
#include "geometry/construction/shell_oracle.h"
#include "geometry/construction/span_functions.h"
#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/loft_builder.h"

namespace kestrum::geom::curve_test {
namespace {

std::shared_ptr<function_item> straight_directrix(double length = 100) {
    return test::span_of(length, std::make_shared<test::straight_span>());
}

cross_section make_loft_at(double distance, std::shared_ptr<geom_item> profile) {
    cross_section c;
    c.distance = distance;
    c.profile = std::move(profile);
    return c;
}

struct built {
    std::shared_ptr<loft> result;
    std::vector<test::logged> messages;
};

// Each call has its own logger, and a new default directrix when none is passed. Exceptions from
// make_loft pass through to the test.
built loft_along(std::vector<cross_section> sections, std::shared_ptr<function_item> directrix = straight_directrix()) {
    test::buffered_logger log;
    auto result = make_loft(settings(), express::base(), directrix, sections, log);
    return {result, test::messages(log)};
}

// The length of the first edge of the first boundary, which for a square is its side. The section
// must have a boundary with at least two points.
double side_of(const std::shared_ptr<geom_item>& section) {
    const auto points = section_points(section).front();
    return (points[1] - points[0]).norm();
}

TEST(make_loft, squares_blend_into_a_frustum) {
    // The section at 10 is given first, yet child 0 of the result stands at 0 and child 1 at 10.
    const auto frustum = loft_along({make_loft_at(10, face_of({square(2)})), make_loft_at(0, face_of({square(1)}))});
    ASSERT_NE(frustum.result, nullptr);
    ASSERT_EQ(frustum.result->children.size(), 2u);
    EXPECT_TRUE(frustum.messages.empty());
    EXPECT_EQ(frustum.result->axis, nullptr);
    const auto s = frustum.result->to_polyhedron();
    EXPECT_TRUE(s->is_manifold());
    // A frustum has the volume h / 3 * (A + B + sqrt(A * B)), here 10 / 3 * (1 + 4 + 2) = 70 / 3.
    EXPECT_NEAR(signed_volume(*s), 70.0 / 3, 1e-9);
    // The sections stand square to the directrix at their distances.
    for (const auto& [index, x] : {std::pair<std::size_t, double>{0, 0.0}, {1, 10.0}}) {
        const auto placed = section_points(frustum.result->children[index]);
        for (const auto& p : placed.front()) {
            EXPECT_NEAR(p.x(), x, 1e-12);
        }
    }

    // Limited to the directrix domain: the first section stands at 0, a third of the way.
    const auto clipped = loft_along({make_loft_at(-5, face_of({square(1)})), make_loft_at(10, face_of({square(2)}))});
    ASSERT_NE(clipped.result, nullptr);
    // The side grows from 1 to 2 over the 15 units from -5 to 10. At 0 five of them have passed,
    // so it is 1 + 5 / 15 = 4 / 3.
    EXPECT_NEAR(side_of(clipped.result->children.front()), 4.0 / 3, 1e-12);
    const auto short_directrix = loft_along({make_loft_at(0, square(1)), make_loft_at(10, square(2))}, straight_directrix(4));
    ASSERT_NE(short_directrix.result, nullptr);
    // The directrix ends after 4 of the 10 units, so the last section has the side 1 + 0.4 = 1.4.
    EXPECT_NEAR(side_of(short_directrix.result->children.back()), 1.4, 1e-12);
}

TEST(make_loft, empty_domains_and_refusals) {
    // Two sections at the same place leave a domain without length. This is logged with a null
    // result and not thrown.
    const auto empty = loft_along({make_loft_at(3, face_of({square(1)})), make_loft_at(3, face_of({square(2)}))});
    EXPECT_EQ(empty.result, nullptr);
    ASSERT_EQ(empty.messages.size(), 1u);
    EXPECT_EQ(empty.messages[0].code, "GEO040");
    EXPECT_EQ(empty.messages[0].text,
              "Empty sweep domain with start at 3.000000 end at 3.000000 and curve domain length 100.000000");

    // The domain from 3 to 10 is not empty here, but the first two sections share its start, so
    // there is no single profile to begin with and the call throws.
    EXPECT_EQ(error_text([] { loft_along({make_loft_at(3, square(1)), make_loft_at(3, square(2)), make_loft_at(10, square(1))}); }),
              "Loft cross sections 1 and 2 stand at the same distance");
    // Equal distances further on are blended through.
    EXPECT_NE(loft_along({make_loft_at(0, square(1)), make_loft_at(5, square(2)), make_loft_at(5, square(1)), make_loft_at(10, square(2))}).result, nullptr);
    EXPECT_EQ(error_text([] { loft_along({make_loft_at(0, square(1)), make_loft_at(10, square(2))}, nullptr); }), "Loft requires a directrix");
    EXPECT_EQ(error_text([] { loft_along({make_loft_at(0, square(1))}); }), "Loft requires at least two cross sections");
    EXPECT_EQ(error_text([] { loft_along({make_loft_at(0, square(1)), make_loft_at(10, face_of({square(1)}))}); }),
              "Incompatible loft section types: expected corresponding faces or loops");

    // make_loft orders the sections without touching the caller's vector: the first entry keeps
    // its profile pointer and its distance of 10.
    std::vector<cross_section> unsorted{make_loft_at(10, square(2)), make_loft_at(0, square(1))};
    const auto first = unsorted.front().profile;
    test::buffered_logger log;
    ASSERT_NE(make_loft(settings(), express::base(), straight_directrix(), unsorted, log), nullptr);
    EXPECT_EQ(unsorted.front().profile, first);
    EXPECT_EQ(unsorted.front().distance, 10);
}

TEST(make_loft, tagged_profiles_match_by_tag) {
    const auto lower = [] { return tagged({0, 1, 2}, {"A", "B", "C"}); };
    // D has no partner in the lower profile but stands on the same point as B at x = 1, and it is
    // accepted. E in the refusals below has a point of its own and is not.
    const auto doubled = tagged({0, 1, 1, 2}, {"A", "B", "D", "C"});
    const auto blended = loft_along({make_loft_at(0, lower()), make_loft_at(10, doubled)});
    ASSERT_NE(blended.result, nullptr);
    EXPECT_TRUE(blended.messages.empty());
    const auto last = std::static_pointer_cast<loop>(blended.result->children.back());
    EXPECT_EQ(*last->vertex_tags, (std::vector<std::string>{"A", "B", "D", "C"}));
    // Four points give three edges, counting the one without length from B to D.
    EXPECT_EQ(last->children.size(), 3u);
    const auto first = std::static_pointer_cast<loop>(blended.result->children.front());
    EXPECT_EQ(*first->vertex_tags, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(error_text([&] { blended.result->to_polyhedron(); }), "no exception");

    // The code tells which side lacks the tag: GEO047 when a lower tag is missing above, GEO048
    // when an upper tag is missing below.
    const std::vector<std::pair<std::shared_ptr<loop>, std::pair<std::string, std::string>>> refusals = {
        {tagged({0, 2}, {"A", "C"}), {"GEO047", "No matching tags found on loft profiles: B not in A, C"}},
        {tagged({0, 1, 2, 3}, {"A", "B", "C", "E"}), {"GEO048", "No matching tags found on loft profiles: E not in A, B, C"}},
    };
    for (const auto& [upper, expected] : refusals) {
        const auto refused = loft_along({make_loft_at(0, lower()), make_loft_at(10, upper)});
        EXPECT_EQ(refused.result, nullptr);
        ASSERT_EQ(refused.messages.size(), 1u);
        EXPECT_EQ(refused.messages[0].code, expected.first);
        EXPECT_EQ(refused.messages[0].text, expected.second);
    }
    // A stands at both x = 0 and x = 2, so matching by tag would be ambiguous. One message is
    // expected although both profiles repeat it.
    const auto twice = loft_along({make_loft_at(0, tagged({0, 1, 2}, {"A", "B", "A"})), make_loft_at(10, tagged({0, 1, 2}, {"A", "B", "A"}))});
    EXPECT_EQ(twice.result, nullptr);
    ASSERT_EQ(twice.messages.size(), 1u);
    EXPECT_EQ(twice.messages[0].code, "GEO045");
    EXPECT_EQ(twice.messages[0].text, "Duplicate tag 'A' on loft profile");

    // Unlike the tag mismatches above, a wrong number of tags is thrown and not logged.
    EXPECT_EQ(error_text([&] { loft_along({make_loft_at(0, lower()), make_loft_at(10, tagged({0, 1, 2}, {"A", "B"}))}); }),
              "Profile vertex and tag counts differ");
}

TEST(make_loft, section_points_place_face_loops) {
    auto open = polyline({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}}, false);
    auto f = face_of({open});
    f->matrix = translated(0, 0, 2);
    // The matrix of the face is applied to its loop, which raises z to 2. As the boundary of a
    // face the open polyline is also closed by repeating its first corner, giving 4 points for 3
    // corners; the same loop on its own gives 3.
    const auto points = section_points(f);
    ASSERT_EQ(points.size(), 1u);
    ASSERT_EQ(points[0].size(), 4u);
    expect_near(points[0].back(), {0, 0, 2});
    EXPECT_EQ(section_points(open).front().size(), 3u);
    // Items that are neither faces nor loops give an empty list instead of an error, so a caller
    // must check before using front().
    EXPECT_TRUE(section_points(make<shell>()).empty());
    EXPECT_TRUE(section_points(a_circle(1)).empty());
}

} // namespace
} // namespace kestrum::geom::curve_test
