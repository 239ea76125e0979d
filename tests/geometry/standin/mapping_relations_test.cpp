// What the stand-in mapping answers about products: tasks, parents, openings and colours, and the
// polyhedral kernel declining to subtract openings.

#include "geometry/standin/hand_made_model.h"
#include "geometry/standin/standin_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

std::vector<std::uint32_t> ids(const std::vector<express::base>& instances) {
    std::vector<std::uint32_t> out;
    for (const auto& i : instances) {
        out.push_back(i.id());
    }
    return out;
}

TEST(standin_mapping, one_task_per_body_representation_without_openings_and_filtered_products) {
    standin_model s(hand_made_model);
    std::vector<geometry_conversion_task> tasks;
    s.mapping->get_representations(tasks, {});
    ASSERT_EQ(tasks.size(), 4u);
    const std::uint32_t representations[] = {104, 202, 302, 402};
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(tasks[i].index, static_cast<int>(i));
        EXPECT_EQ(tasks[i].representation.id(), representations[i]);
        EXPECT_EQ(ids(tasks[i].products), std::vector<std::uint32_t>{representations[i] / 100 * 100});
    }

    tasks.clear();
    s.mapping->get_representations(tasks, {[](const express::base& p) { return p.id() != 200; }});
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[1].representation.id(), 302u);
    EXPECT_EQ(tasks[1].index, 1);
}

TEST(standin_mapping, parents_openings_and_their_bodies) {
    standin_model s(hand_made_model);
    EXPECT_EQ(s.mapping->get_parent(s.instance(100), true).id(), 500u);
    EXPECT_EQ(s.mapping->get_parent(s.instance(600), true).id(), 100u);
    EXPECT_TRUE(s.mapping->get_parent(s.instance(200), true).expired());

    const auto openings = s.mapping->find_openings(s.instance(100));
    ASSERT_EQ(ids(openings), std::vector<std::uint32_t>{600});
    EXPECT_TRUE(s.mapping->find_openings(s.instance(104)).empty());
    const express::base body = s.mapping->get_opening_body(openings.front());
    EXPECT_EQ(body.id(), 602u);

    // The opening stands where its wall stands; the kernel cannot cut it out and leaves `out` empty.
    const auto wall = s.convert(s.instance(100), s.instance(104));
    const auto placement = taxonomy::cast<taxonomy::geom_item>(s.mapping->map(openings.front()))->matrix;
    EXPECT_TRUE(placement->ccomponents().isApprox(
        taxonomy::cast<taxonomy::geom_item>(s.mapping->map(s.instance(100)))->matrix->ccomponents()));
    std::vector<conversion_result> out;
    EXPECT_FALSE(s.kernel->supports_boolean_operations());
    EXPECT_FALSE(s.kernel->convert_openings(s.instance(100), {{s.mapping->map(body), *placement}}, wall,
                                            taxonomy::matrix4(), out));
    EXPECT_TRUE(out.empty());
}

TEST(standin_mapping, a_styled_item_gives_its_results_the_surface_colour) {
    standin_model s(hand_made_model);
    const auto results = s.convert(s.instance(200), s.instance(202));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results.front().style);
    const auto& style = *results.front().style;
    EXPECT_EQ(style.name, "Blue");
    EXPECT_EQ(style.diffuse.ccomponents(), Eigen::Vector3d(0.2, 0.4, 0.6));
    EXPECT_EQ(style.transparency, 0.25);
    EXPECT_EQ(style.instance.id(), 701u);
    EXPECT_FALSE(s.convert(s.instance(100), s.instance(104)).front().style);
}

TEST(standin_mapping, anything_outside_the_subset_is_refused_by_name) {
    const std::string text = std::string(hand_made_model);
    std::string changed = text;
    changed.replace(changed.find("#311=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);"),
                    std::string("#311=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);").size(),
                    "#311=IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,$,1.,1.,0.1,$,$);");
    standin_model s(changed);
    try {
        s.mapping->map(s.instance(302));
        FAIL() << "a hollow rectangle was mapped";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported IfcRectangleHollowProfileDef");
    }
}

} // namespace
} // namespace kestrum::geom::test
