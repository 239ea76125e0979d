/*
 * Exercises the table of default styles kept by type name: its built-in contents, its replacement
 * by a JSON file, the fallback for unknown names and the state left behind by a failed load. The
 * table is shared by the whole process, so the fixture restores it around each test.
 * get_default_style() registers the fallback under a name it does not know, whereas
 * update_default_style() throws for such a name, so the order of these calls matters.
 */
#include "kestrum/surface_style.h"
#include "kestrum/taxonomy.h"

#include "geometry/conversion/default_styles.h"
#include "geometry/conversion/error_text.h"
#include "geometry/conversion/turkish_locale.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>

#include <cmath>
#include <vector>

namespace kestrum::geom {
namespace {

Eigen::Vector3d rgb(double r, double g, double b) { return {r, g, b}; }

std::string failure_of_update(const std::string& name) {
    return test::error_text([&] { update_default_style(name); });
}

class surface_style : public ::testing::Test {
protected:
    void SetUp() override { test::restore_built_in_styles(); }
    // Restoring afterwards too keeps a replaced table from reaching tests outside this fixture
    // that run in the same process.
    void TearDown() override { test::restore_built_in_styles(); }

    std::string file(const std::string& json) { return directory_.write("styles.json", json).string(); }

    // The error text of loading `json`.
    std::string failure(const std::string& json) {
        return test::error_text([&] { set_default_style_file(file(json)); });
    }

private:
    kestrum::test::temp_directory directory_;
};

TEST_F(surface_style, the_built_in_table) {
    struct row {
        const char* name;
        Eigen::Vector3d diffuse;
        double transparency;
    };
    // NaN marks a transparency that is not set. It never compares equal, even to itself, so the
    // loop compares isnan() on both sides first and the numbers only when one is expected.
    const double unset = std::nan("");
    const std::vector<row> rows = {
        {"IfcSite", rgb(0.75, 0.8, 0.65), unset},  {"IfcSlab", rgb(0.4, 0.4, 0.4), unset},
        {"IfcWallStandardCase", rgb(0.9, 0.9, 0.9), unset}, {"IfcWall", rgb(0.9, 0.9, 0.9), unset},
        {"IfcWindow", rgb(0.75, 0.8, 0.75), 0.3},  {"IfcDoor", rgb(0.55, 0.3, 0.15), unset},
        {"IfcBeam", rgb(0.75, 0.7, 0.7), unset},   {"IfcRailing", rgb(0.65, 0.6, 0.6), unset},
        {"IfcMember", rgb(0.65, 0.6, 0.6), unset}, {"IfcPlate", rgb(0.8, 0.8, 0.8), unset},
        {"IfcSpace", rgb(0.65, 0.75, 0.8), 0.8},
    };
    const auto fallback = get_default_style("NoSuchType");
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto style = get_default_style(r.name);
        // Without this check a missing row could go on to be compared as if the fallback were its
        // style.
        ASSERT_NE(style, fallback);
        EXPECT_EQ(style->name, r.name);
        EXPECT_EQ(style->diffuse.ccomponents(), r.diffuse);
        EXPECT_EQ(std::isnan(style->transparency), std::isnan(r.transparency));
        if (!std::isnan(r.transparency)) {
            EXPECT_EQ(style->transparency, r.transparency);
        }
        EXPECT_FALSE(style->specular.components_);
        EXPECT_TRUE(std::isnan(style->specularity));
    }
    EXPECT_EQ(fallback->name, "DefaultMaterial");
    EXPECT_EQ(fallback->diffuse.ccomponents(), rgb(0.7, 0.7, 0.7));
    EXPECT_FALSE(fallback->specular.components_);
    EXPECT_TRUE(std::isnan(fallback->transparency));
}

TEST_F(surface_style, unknown_names_share_the_fallback_object) {
    // This has to come before the lookup below, which registers the fallback under IfcColumn and
    // makes the later update succeed.
    EXPECT_EQ(failure_of_update("IfcColumn"), "No style registered for IfcColumn");
    const auto column = get_default_style("IfcColumn");
    // Names are matched case-sensitively, so IFCWALL is as unknown as IfcColumn.
    EXPECT_EQ(column, get_default_style("IFCWALL"));
    EXPECT_EQ(column->name, "DefaultMaterial");
    EXPECT_NE(get_default_style("IfcWall"), column);

    // There is one fallback object, so a change made through IfcColumn also shows under a name
    // that has not been asked for before.
    update_default_style("IfcColumn")->diffuse = taxonomy::colour(1, 0, 0);
    EXPECT_EQ(get_default_style("AnotherType")->diffuse.ccomponents(), rgb(1, 0, 0));
}

TEST_F(surface_style, a_file_replaces_the_table) {
    set_default_style_file(file(R"({"IfcWall": {"diffuse": [1, 0, 0], "specular": [0, 1, 0],
        "specular-roughness": 0.25, "transparency": 0.5, "other": "ignored"}, "IfcSpace": {}})"));
    const auto wall = get_default_style("IfcWall");
    EXPECT_EQ(wall->name, "IfcWall");
    EXPECT_EQ(wall->diffuse.ccomponents(), rgb(1, 0, 0));
    EXPECT_EQ(wall->specular.ccomponents(), rgb(0, 1, 0));
    // Specularity is the reciprocal of the roughness in the file: 1 / 0.25 = 4.
    EXPECT_EQ(wall->specularity, 4);
    EXPECT_EQ(wall->transparency, 0.5);
    // A member without colours has none, not the built-in ones of its name.
    EXPECT_FALSE(get_default_style("IfcSpace")->diffuse.components_);
    EXPECT_TRUE(std::isnan(get_default_style("IfcSpace")->transparency));
    // IfcSlab is built in but not named in the file. The file replaces the whole table rather than
    // adding to it, so the slab gets the fallback.
    EXPECT_EQ(get_default_style("IfcSlab")->name, "DefaultMaterial");
}

TEST_F(surface_style, a_star_member_becomes_the_fallback) {
    set_default_style_file(file(R"({"IfcWall": {"diffuse": [1, 0, 0]}, "*": {"diffuse": [0, 0, 1]}})"));
    const auto slab = get_default_style("IfcSlab");
    EXPECT_EQ(slab->name, "*");
    EXPECT_EQ(slab->diffuse.ccomponents(), rgb(0, 0, 1));
    // The star style serves only as the fallback and is not registered under its own key.
    EXPECT_EQ(failure_of_update("*"), "No style registered for *");

    // The fallback survives a later file without "*".
    set_default_style_file(file(R"({"IfcWall": {"diffuse": [1, 0, 0]}})"));
    EXPECT_EQ(get_default_style("IfcSlab")->name, "*");
}

TEST_F(surface_style, a_repeated_key_keeps_its_first_style_object) {
    // The second member is applied to the style object the first one created. Its specular
    // replaces the old one and the missing transparency leaves 0.5 in place, but the missing
    // diffuse clears the earlier colour.
    set_default_style_file(file(R"({"IfcWall": {"diffuse": [1, 0, 0], "specular": [0, 1, 0], "transparency": 0.5},
        "IfcWall": {"specular": [0, 0, 1]}})"));
    const auto wall = get_default_style("IfcWall");
    EXPECT_FALSE(wall->diffuse.components_);
    EXPECT_EQ(wall->specular.ccomponents(), rgb(0, 0, 1));
    EXPECT_EQ(wall->transparency, 0.5);
}

TEST_F(surface_style, malformed_files) {
    struct malformed {
        const char* json;
        const char* message;
    };
    // The count in the message is the number of array elements found. A plain number such as 5 has
    // none, so it is reported like an empty array. Too many elements give a message without a
    // count.
    const std::vector<malformed> cases = {
        {R"({"IfcWall": {"diffuse": [1, 2]}})", "rgb array less than 3 elements large (was 2)"},
        {R"({"IfcWall": {"diffuse": 5}})", "rgb array less than 3 elements large (was 0)"},
        {R"({"IfcWall": {"specular": []}})", "rgb array less than 3 elements large (was 0)"},
        {R"({"IfcWall": {"diffuse": [1, 2, 3, 4]}})", "rgb array over 3 elements large"},
    };
    for (const malformed& c : cases) {
        EXPECT_EQ(failure(c.json), c.message) << c.json;
    }
    // Three elements pass the length check, but "red" cannot be converted to a number. The
    // unfinished file below fails earlier, in the JSON parser.
    EXPECT_THROW(set_default_style_file(file(R"({"IfcWall": {"diffuse": ["red", 0, 0]}})")),
                 boost::property_tree::ptree_bad_data);
    EXPECT_THROW(set_default_style_file(file(R"({"IfcWall": )")), boost::property_tree::json_parser_error);
}

TEST_F(surface_style, a_failing_member_stops_the_file_where_it_fails) {
    // Members are applied in file order and nothing is rolled back. The slab is complete, and the
    // wall has its diffuse but stops at the one-element specular, before its transparency. The
    // door and the star are never reached, so the door gets the old fallback.
    EXPECT_EQ(failure(R"({"IfcSlab": {"diffuse": [1, 1, 1]},
        "IfcWall": {"diffuse": [1, 0, 0], "specular": [1], "transparency": 0.5},
        "IfcDoor": {"diffuse": [0, 1, 0]}, "*": {"diffuse": [0, 0, 1]}})"),
              "rgb array less than 3 elements large (was 1)");
    EXPECT_EQ(get_default_style("IfcSlab")->diffuse.ccomponents(), rgb(1, 1, 1));
    const auto wall = get_default_style("IfcWall");
    EXPECT_EQ(wall->name, "IfcWall");
    EXPECT_EQ(wall->diffuse.ccomponents(), rgb(1, 0, 0));
    EXPECT_TRUE(std::isnan(wall->transparency));
    EXPECT_EQ(get_default_style("IfcDoor")->name, "DefaultMaterial");
}

TEST_F(surface_style, a_missing_file_leaves_only_the_fallback) {
    // Kept from before the failed loads, to show that the fallback object itself survives them.
    const auto fallback = get_default_style("NoSuchType");
    const std::string missing = (kestrum::test::temp_directory().path() / "missing.json").string();
    EXPECT_THROW(set_default_style_file(missing), boost::property_tree::json_parser_error);
    EXPECT_NE(test::error_text([&] { set_default_style_file(missing); }).find("cannot open file"), std::string::npos);
    // The table is emptied before the file is opened, so after the failure even built-in names
    // lead to the fallback.
    EXPECT_EQ(get_default_style("IfcWall"), fallback);
    EXPECT_EQ(get_default_style("IfcSpace"), fallback);
}

TEST_F(surface_style, numbers_are_read_whatever_the_global_locale) {
    // Turkish writes decimals with a comma, so a parser that followed the global locale could stop
    // at the point in 0.25.
    const test::turkish_global_locale turkish;
    set_default_style_file(file(R"({"IfcWall": {"diffuse": [0.25, 0.5, 1e-1], "specular-roughness": 0.25}})"));
    const auto wall = get_default_style("IfcWall");
    EXPECT_EQ(wall->diffuse.ccomponents(), rgb(0.25, 0.5, 0.1));
    EXPECT_EQ(wall->specularity, 4);
}

TEST_F(surface_style, initialising_again_restores_the_built_in_names) {
    set_default_style_file(file(R"({"IfcWall": {"diffuse": [1, 0, 0], "specular": [0, 1, 0]}})"));
    const auto wall = get_default_style("IfcWall");
    InitDefaultMaterials();
    // Initialising writes into the style already registered under the name, so pointers held by
    // callers stay current. The diffuse returns to 0.9, but the built-in table has no specular, so
    // the green one from the file remains.
    EXPECT_EQ(get_default_style("IfcWall"), wall);
    EXPECT_EQ(wall->diffuse.ccomponents(), rgb(0.9, 0.9, 0.9));
    EXPECT_EQ(wall->specular.ccomponents(), rgb(0, 1, 0));
    EXPECT_EQ(get_default_style("IfcSlab")->name, "IfcSlab");
    // The fallback is also the built-in one, although nothing in this test replaced it.
    EXPECT_EQ(get_default_style("NoSuchType")->name, "DefaultMaterial");
}

} // namespace
} // namespace kestrum::geom
