/*
 * Converts small payloads of unit triangles into serializations and compares their text, colours,
 * style ids, entity and id with literal values. A payload is built from a list of triangles, each
 * with or without a style, and optionally from settings that affect the written coordinates.
 * red_glass() is the common starting style, which some tests alter before the payload is built.
 */
#include "kestrum/serialization.h"

#include "geometry/conversion/payload_fixture.h"
#include "support/product_schema.h"

#include <gtest/gtest.h>

namespace kestrum::geom {
namespace {

using namespace settings_detail;

class serialized_payload : public test::payload_fixture {};

std::shared_ptr<taxonomy::style> red_glass() {
    auto style = taxonomy::make<taxonomy::style>("glass");
    style->diffuse = taxonomy::colour(1, 0, 0);
    style->transparency = 0.25;
    return style;
}

TEST_F(serialized_payload, colours_opacities_and_style_ids) {
    const serialization s(payload({unit_triangle(red_glass()), unit_triangle()}));
    // Each triangle contributes four numbers: red, green, blue and opacity. Opacity is 1 minus
    // transparency, so 0.25 becomes 0.75. A triangle without a style gives -1 for each channel and
    // opacity 1.
    EXPECT_EQ(s.colours, (std::vector<double>{1, 0, 0, 0.75, -1, -1, -1, 1}));
    // -1 stands for "no id": the first style has no instance, the second triangle has no style.
    EXPECT_EQ(s.style_ids, (std::vector<int>{-1, -1}));
    EXPECT_EQ(s.text, "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 0 0 0\nv 1 0 0\nv 0 1 0\n");
    EXPECT_EQ(s.entity, "IfcWall");
    EXPECT_EQ(s.id, "geometry-1");
}

TEST_F(serialized_payload, the_surface_colour_when_preferred_and_set) {
    struct colour_case {
        const char* name;
        bool use_surface;
        bool surface_set;
        std::vector<double> expected;
    };
    const std::vector<colour_case> cases = {
        {"preferred and set", true, true, {0, 0, 1, 1}},
        {"preferred but unset", true, false, {1, 0, 0, 0.75}},
        {"set but not preferred", false, true, {1, 0, 0, 0.75}},
    };
    for (const auto& c : cases) {
        auto style = red_glass();
        // The expected opacity selects the input. NaN means the transparency is unset and must
        // come out as opacity 1, while 0.25 must come out as 0.75.
        style->transparency = c.expected[3] == 1 ? std::nan("") : 0.25;
        style->use_surface = c.use_surface;
        if (c.surface_set) {
            style->surface = taxonomy::colour(0, 0, 1);
        }
        EXPECT_EQ(serialization(payload({unit_triangle(style)})).colours, c.expected) << c.name;
    }
    // A style without colours counts as black.
    EXPECT_EQ(serialization(payload({unit_triangle(taxonomy::make<taxonomy::style>("plain"))})).colours,
              (std::vector<double>{0, 0, 0, 1}));
}

TEST_F(serialized_payload, a_style_made_from_a_live_instance_is_named_by_its_id) {
    auto source = kestrum::test::make_record(kestrum::test::product_schema::get().wall, 42, 3);
    auto style = red_glass();
    style->instance = express::base(source);
    const native n = payload({unit_triangle(style)});
    EXPECT_EQ(serialization(n).style_ids, std::vector<int>{42});
    // The same payload is serialized again after the record is gone. Getting -1 instead of 42
    // shows that the style does not keep the record alive and that the id is looked up during
    // serialization.
    source.reset();
    EXPECT_EQ(serialization(n).style_ids, std::vector<int>{-1});
}

TEST_F(serialized_payload, coordinates_in_file_units) {
    settings s;
    // Coordinates are divided by the length unit, so 1 becomes 1 / 0.5 = 2.
    s.get<LengthUnit>().value = 0.5;
    s.get<ConvertBackUnits>().value = true;
    EXPECT_EQ(serialization(payload({unit_triangle()}, s)).text, "v 0 0 0\nv 2 0 0\nv 0 2 0\n");
}

TEST_F(serialized_payload, an_empty_payload) {
    const serialization s(payload({}));
    EXPECT_TRUE(s.text.empty());
    EXPECT_TRUE(s.colours.empty());
    EXPECT_TRUE(s.style_ids.empty());
}

} // namespace
} // namespace kestrum::geom
