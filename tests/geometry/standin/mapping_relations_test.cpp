// What the stand-in mapping answers about products: tasks, parents, openings and colours, and the
// polyhedral kernel declining to subtract openings.

#include "geometry/standin/hand_made_model.h"
#include "geometry/standin/standin_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

// Drives the mapping and the kernel with STEP text and checks how products are grouped into tasks
// and how an opening changes that grouping. Each test builds its own standin_model, from
// hand_made_model or from the generated text of three products, and addresses instances by their
// number. The generated text is used twice: get_representations shows how it is split into tasks,
// and iterate shows which keys, triangles and messages come out at the end. Instances are compared
// as bare ids in the order they were returned, so the order of tasks and products is checked too.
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
    // An empty filter list keeps the four products, yet the opening #600 gets no task although it
    // has a body, #602.
    s.mapping->get_representations(tasks, {});
    ASSERT_EQ(tasks.size(), 4u);
    const std::uint32_t representations[] = {104, 202, 302, 402};
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        EXPECT_EQ(tasks[i].index, static_cast<int>(i));
        EXPECT_EQ(tasks[i].representation.id(), representations[i]);
        // Integer division turns a representation's number into its product's: 104 / 100 * 100 is
        // 100, and 302 gives 300.
        EXPECT_EQ(ids(tasks[i].products), std::vector<std::uint32_t>{representations[i] / 100 * 100});
    }

    // Emptied first, so that the count below is of the second call's tasks alone.
    tasks.clear();
    // A filter returns true for a product to keep; this one drops #200 and with it the task of
    // #202.
    s.mapping->get_representations(tasks, {[](const express::base& p) { return p.id() != 200; }});
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[1].representation.id(), 302u);
    // Indices are given after filtering and leave no gap: #302 had index 2 above and has index 1
    // here.
    EXPECT_EQ(tasks[1].index, 1);
}

TEST(standin_mapping, parents_openings_and_their_bodies) {
    standin_model s(hand_made_model);
    EXPECT_EQ(s.mapping->get_parent(s.instance(100), true).id(), 500u);
    // The parent of an opening is the product it voids, here the wall #100.
    EXPECT_EQ(s.mapping->get_parent(s.instance(600), true).id(), 100u);
    // A product without a parent gives an expired instance and no exception, so a climb through
    // the parents ends on expired().
    EXPECT_TRUE(s.mapping->get_parent(s.instance(200), true).expired());

    const auto openings = s.mapping->find_openings(s.instance(100));
    ASSERT_EQ(ids(openings), std::vector<std::uint32_t>{600});
    // Asking about a representation instead of a product is allowed and finds nothing.
    EXPECT_TRUE(s.mapping->find_openings(s.instance(104)).empty());
    const express::base body = s.mapping->get_opening_body(openings.front());
    EXPECT_EQ(body.id(), 602u);

    // The opening stands where its wall stands; the kernel cannot cut it out and leaves `out` empty.
    const auto wall = s.convert(s.instance(100), s.instance(104));
    // Copying the matrix pointer keeps the placement alive after the mapped item, a temporary
    // here, is gone.
    const auto placement = taxonomy::cast<taxonomy::geom_item>(s.mapping->map(openings.front()))->matrix;
    EXPECT_TRUE(placement->ccomponents().isApprox(
        taxonomy::cast<taxonomy::geom_item>(s.mapping->map(s.instance(100)))->matrix->ccomponents()));
    std::vector<conversion_result> out;
    EXPECT_FALSE(s.kernel->supports_boolean_operations());
    // Each opening goes in as its mapped body with its placement, next to the results already
    // converted for the wall.
    EXPECT_FALSE(s.kernel->convert_openings(s.instance(100), {{s.mapping->map(body), *placement}}, wall,
                                            taxonomy::matrix4(), out));
    EXPECT_TRUE(out.empty());
}

// Three products #100, #200 and #300 standing side by side, sharing the coloured box #50, and the
// opening #600 voiding the product `voided`.
std::string three_products_sharing_a_box(int voided) {
    std::string text = R"(ISO-10303-21;
HEADER;
FILE_DESCRIPTION((''),'2;1');
FILE_NAME('','',(''),(''),'','','');
FILE_SCHEMA(('IFC4X3_ADD2'));
ENDSEC;
DATA;
#1=IFCCARTESIANPOINT((0.,0.,0.));
#2=IFCDIRECTION((0.,0.,1.));
#3=IFCAXIS2PLACEMENT3D(#1,$,$);
#4=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-5,#3,$);
#50=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#51));
#51=IFCEXTRUDEDAREASOLID(#52,$,#2,1.);
#52=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);
#53=IFCSTYLEDITEM(#51,(#54),$);
#54=IFCSURFACESTYLE('Grey',.BOTH.,(#55));
#55=IFCSURFACESTYLERENDERING(#56,0.,$,$,$,$,$,$,.NOTDEFINED.);
#56=IFCCOLOURRGB($,0.5,0.5,0.5);
#57=IFCPRODUCTDEFINITIONSHAPE($,$,(#50));
)";
    // Product p takes the numbers p to p + 3: #200 stands at x = 2 through point #201, axes #202
    // and local placement #203. The numbers stay clear of the shared #1 to #57 and of the
    // opening's #600 to #605.
    for (int p = 100; p <= 300; p += 100) {
        const std::string at = std::to_string(p / 100) + ".";
        const std::string n = std::to_string(p);
        text += "#" + std::to_string(p + 1) + "=IFCCARTESIANPOINT((" + at + ",0.,0.));\n";
        text += "#" + std::to_string(p + 2) + "=IFCAXIS2PLACEMENT3D(#" + std::to_string(p + 1) + ",$,$);\n";
        text += "#" + std::to_string(p + 3) + "=IFCLOCALPLACEMENT($,#" + std::to_string(p + 2) + ");\n";
        // The product's number ends its GlobalId, which keeps the ids distinct and lets a test
        // recognise the product in a message.
        text += "#" + n + "=IFCBUILDINGELEMENTPROXY('0aaaaaaaaaaaaaaaaaa" + n + "',$,$,$,$,#" + std::to_string(p + 3) +
                ",#57,$,$);\n";
    }
    // The opening uses the local placement of the product it voids, voided + 3, so it moves along
    // with the choice of product.
    text += "#600=IFCOPENINGELEMENT('0aaaaaaaaaaaaaaaaaaa60',$,$,$,$,#" + std::to_string(voided + 3) +
            ",#601,$,$);\n#601=IFCPRODUCTDEFINITIONSHAPE($,$,(#602));\n"
            "#602=IFCSHAPEREPRESENTATION(#4,'Body','SweptSolid',(#603));\n#603=IFCEXTRUDEDAREASOLID(#604,$,#2,1.);\n"
            "#604=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,0.5,0.5);\n"
            "#605=IFCRELVOIDSELEMENT('0aaaaaaaaaaaaaaaaaaa61',$,$,$,#" +
            std::to_string(voided) + ",#600);\nENDSEC;\nEND-ISO-10303-21;\n";
    return text;
}

TEST(standin_mapping, a_product_whose_openings_are_subtracted_takes_no_other_products_shapes) {
    // The voided product is tried first, in the middle and last, since the tasks come in the order
    // of their first product.
    for (const int voided : {100, 200, 300}) {
        standin_model s(three_products_sharing_a_box(voided));
        std::vector<geometry_conversion_task> tasks;
        s.mapping->get_representations(tasks, {});
        std::vector<std::uint32_t> others;
        for (const std::uint32_t p : {100u, 200u, 300u}) {
            if (p != static_cast<std::uint32_t>(voided)) {
                others.push_back(p);
            }
        }
        ASSERT_EQ(tasks.size(), 2u) << "#" << voided;
        // With #200 voided the tasks hold {100, 300} and then {200}. With #100 voided its own task
        // comes first, and {200, 300} follows.
        EXPECT_EQ(ids(tasks[voided == 100 ? 1 : 0].products), others) << "#" << voided;
        EXPECT_EQ(ids(tasks[voided == 100 ? 0 : 1].products), std::vector<std::uint32_t>{static_cast<std::uint32_t>(voided)});
        // Both tasks name the same representation, so a representation's id alone does not tell
        // them apart.
        for (const auto& t : tasks) {
            EXPECT_EQ(t.representation.id(), 50u);
        }
    }
}

TEST(standin_mapping, products_keep_sharing_a_representation_when_openings_are_not_subtracted) {
    geom::settings no_subtraction;
    // Without subtraction an opening makes no difference to the shape, so nothing separates #200
    // from the other two.
    no_subtraction.get<settings_detail::DisableOpeningSubtractions>().value = true;
    standin_model s(three_products_sharing_a_box(200), false, no_subtraction);
    std::vector<geometry_conversion_task> tasks;
    s.mapping->get_representations(tasks, {});
    ASSERT_EQ(tasks.size(), 1u);
    // The extra parentheses stop the preprocessor from taking the commas in the braces for macro
    // arguments.
    EXPECT_EQ(ids(tasks.front().products), (std::vector<std::uint32_t>{100, 200, 300}));
}

// Wherever among the products sharing a representation the opening is, each product gets the
// conversion of its own: the voided one alone is reported for the openings the kernel cannot
// subtract, and alone carries them in its geometry's key.
TEST(standin_mapping, every_product_sharing_a_representation_is_converted_with_its_own_openings) {
    for (const int voided : {100, 200, 300}) {
        buffered_logger log;
        log.verbosity(kestrum::logger::warning);
        const auto elements = iterate(three_products_sharing_a_box(voided), log);
        std::map<int, std::string> keys;
        std::map<int, std::size_t> triangles;
        for (const auto& e : elements) {
            // The cast to a reference throws std::bad_cast if an element is not a triangulation,
            // which fails the test at once.
            const auto& t = dynamic_cast<const triangulation_element&>(*e);
            keys[e->id] = t.geometry->id;
            triangles[e->id] = t.geometry->triangles.size();
        }
        std::map<int, std::vector<std::string>> reported;
        for (const auto& m : messages(log)) {
            const std::size_t hash = m.instance.find('#');
            // Reads the digits after '#', as in "#200=..." giving 200. A message without an
            // instance is filed under 0, a key that is not expected and so fails the comparison.
            const int product = hash == std::string::npos ? 0 : std::atoi(m.instance.c_str() + hash + 1);
            reported[product].push_back(m.code + " " + m.text);
        }
        const std::map<int, std::vector<std::string>> expected_reports{
            {voided, {"GEO033 {0aaaaaaaaaaaaaaaaaa" + std::to_string(voided) + "} Failed to process openings for:"}}};
        // Comparing whole maps also catches a second report on the voided product and a report on
        // a neighbour.
        EXPECT_EQ(reported, expected_reports) << "opening on #" << voided << "\n" << log.get_log();
        std::map<int, std::string> expected_keys;
        for (const int p : {100, 200, 300}) {
            // The opening's id is part of the key, so the voided product's geometry cannot be
            // taken for the one its neighbours share.
            expected_keys[p] = p == voided ? "50-openings-600" : "50";
        }
        EXPECT_EQ(keys, expected_keys) << "opening on #" << voided;
        // The vector holds three indices per triangle: a box has 6 faces of 2 triangles, so 12 * 3
        // = 36. The voided box has the same count because nothing was cut from it.
        EXPECT_EQ(triangles, (std::map<int, std::size_t>{{100, 36}, {200, 36}, {300, 36}}));
    }
}

TEST(standin_mapping, a_styled_item_gives_its_results_the_surface_colour) {
    standin_model s(hand_made_model);
    const auto results = s.convert(s.instance(200), s.instance(202));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results.front().style);
    const auto& style = *results.front().style;
    EXPECT_EQ(style.name, "Blue");
    // Compared exactly, since the colour is passed on from the text without any arithmetic.
    EXPECT_EQ(style.diffuse.ccomponents(), Eigen::Vector3d(0.2, 0.4, 0.6));
    EXPECT_EQ(style.transparency, 0.25);
    EXPECT_EQ(style.instance.id(), 701u);
    // The wall's item has no style, and its result says so with an empty style, not a default
    // colour.
    EXPECT_FALSE(s.convert(s.instance(100), s.instance(104)).front().style);
}

TEST(standin_mapping, anything_outside_the_subset_is_refused_by_name) {
    const std::string text = std::string(hand_made_model);
    std::string changed = text;
    // If the model no longer holds this line, find gives npos and replace throws
    // std::out_of_range, so the test cannot pass on an unchanged model.
    changed.replace(changed.find("#311=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);"),
                    std::string("#311=IFCRECTANGLEPROFILEDEF(.AREA.,$,$,1.,1.);").size(),
                    "#311=IFCRECTANGLEHOLLOWPROFILEDEF(.AREA.,$,$,1.,1.,0.1,$,$);");
    standin_model s(changed);
    try {
        // The profile lies below #302, and the message that comes out names the profile, not the
        // representation that was asked for.
        s.mapping->map(s.instance(302));
        FAIL() << "a hollow rectangle was mapped";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unsupported IfcRectangleHollowProfileDef");
    }
}

} // namespace
} // namespace kestrum::geom::test
