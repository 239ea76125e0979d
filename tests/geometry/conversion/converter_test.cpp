/*
 * Drives the converter from a product and its representation to a native element, with a scene
 * that supplies the mapping plan and a kernel whose outcomes can be set. Most tests change the
 * plan, settings or kernel first, then call `convert()` and compare the geometry key, the
 * placements and the logged codes. The key grows by a suffix for each step applied, so it tells
 * which steps ran. Placement may sit in the element's transformation or in its results, and
 * several tests check which of the two holds it.
 */
#include "kestrum/converter.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/scene.h"
#include "geometry/kernel/plugin_probe.h"
#include "kestrum/native.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kestrum::geom::test {
namespace {

using settings_detail::ApplyLayerSets;
using settings_detail::ForceSpaceTransparency;
using settings_detail::MaxVoidsPerElement;
using settings_detail::UnifyShapes;
using settings_detail::UseWorldCoords;
using openings = scene_kernel_options::openings;

class converter_test : public ::testing::Test {
protected:
    // The common start: wall #1 at x = 10 and representation #2 with a unit box. Tests add to it
    // or replace its entries.
    converter_test() {
        sc.product_at("IfcWall", 1, translation(10, 0, 0));
        sc.representation(2, unit_box());
    }

    // Builds a new converter from the current settings at each call, so a test must change them
    // beforehand. The converter stays in `made` for tests that go on using it; the caller owns the
    // returned element.
    std::unique_ptr<native_element> convert(int representation = 2, int product = 1) {
        made = std::make_unique<converter>(kernels::construct(&sc.file, scene::kernel_name, sc.settings, sc.log),
                                           &sc.file, sc.settings, sc.log);
        return std::unique_ptr<native_element>(made->create_brep_for_representation_and_product(
            sc.file.instance_by_id(representation), sc.file.instance_by_id(product)));
    }

    // Openings #12 and #15 of the wall, each with a box body.
    void two_openings() {
        // The bodies get the ids 112 and 115, apart from the openings' own, so a test can remove
        // the bodies from the plan and leave the openings.
        for (int id : {12, 15}) {
            sc.product_at("IfcOpeningElement", id);
            sc.representation(id + 100, unit_box());
            sc.plan.opening_bodies[id] = id + 100;
        }
        sc.plan.openings[1] = {12, 15};
    }

    // Declared before `made`, so that it is destroyed after the converter, which was given
    // pointers into it.
    scene sc;
    std::unique_ptr<converter> made;
};

TEST_F(converter_test, a_bare_product_is_keyed_by_its_representation_and_warned_about_once) {
    // Two boxes in one collection give two results, yet the missing style is reported once for the
    // product and not once per result.
    sc.plan.items[2] = [](const express::base& instance) {
        auto c = taxonomy::make<taxonomy::collection>(instance);
        c->children = {box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()), box(Eigen::Vector3d::Ones(), Eigen::Vector3d(2, 2, 2))};
        return c;
    };
    const auto e = convert();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->geometry->id, "2");
    EXPECT_EQ(e->geometry->results.size(), 2u);
    EXPECT_EQ(e->id, 1);
    EXPECT_EQ(e->type, "IfcWall");
    EXPECT_EQ(e->guid, guid_of(1));
    // -1 stands for no parent, as the plan names none.
    EXPECT_EQ(e->parent_id, -1);
    EXPECT_EQ(e->context, "Body");
    EXPECT_EQ(e->transformation.matrix->ccomponents(), translation(10, 0, 0));
    const auto log = messages(sc.log);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].code, "GEO031");
    EXPECT_EQ(log[0].text, "No material and surface styles for:");
    EXPECT_NE(log[0].instance.find("#1="), std::string::npos);
}

// The suffixes follow a fixed order: layer set, material, openings, world coordinates. Elements
// with equal keys can be taken for the same geometry, so a step left out of the key would mix up
// different shapes.
TEST_F(converter_test, every_step_that_changes_the_result_enters_the_key) {
    sc.add("IfcSurfaceStyle", 30);
    sc.plan.items[30] = surface_style(1, 0, 0);
    sc.plan.style_sources[1] = 30;
    sc.plan.layersets[1] = 7;
    sc.settings.get<ApplyLayerSets>().value = true;
    sc.settings.get<UseWorldCoords>().value = true;
    two_openings();
    const auto e = convert();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->geometry->id, "2-layerset-7-material-30-openings-12-15-world-coords");
    // With world coordinates the placement moves from the element into its result; left in both,
    // it would be applied twice.
    EXPECT_EQ(e->transformation.matrix->ccomponents(), Eigen::Matrix4d::Identity());
    ASSERT_EQ(e->geometry->results.size(), 1u);
    EXPECT_EQ(e->geometry->results[0].placement->ccomponents(), translation(10, 0, 0));
    EXPECT_EQ(e->geometry->results[0].style->instance.id(), 30u);
    // The style found for the product also silences the warning about missing materials.
    EXPECT_EQ(sc.log.get_log(), "");
}

TEST_F(converter_test, a_style_comes_from_the_style_owner_when_the_product_has_none) {
    sc.add("IfcSurfaceStyle", 30);
    sc.add("IfcSurfaceStyle", 31);
    sc.plan.items[30] = surface_style(0, 1, 0);
    sc.plan.style_owners[1] = 31;
    // The style is found in two steps, from wall 1 to its owner 31 and on to style 30. The key
    // names the style, not the owner.
    sc.plan.style_sources[31] = 30;
    const auto e = convert();
    EXPECT_EQ(e->geometry->id, "2-material-30");
    EXPECT_EQ(sc.log.get_log(), "");
}

TEST_F(converter_test, openings_without_bodies_keep_the_key_and_the_shapes_without_the_kernel) {
    // Makes any call for openings fail loudly: had the kernel been asked, a GEO033 entry would
    // follow the material warning in the log.
    sc.kernel.opening_outcome = openings::throw_error;
    two_openings();
    sc.plan.opening_bodies.clear();
    const auto e = convert();
    EXPECT_EQ(e->geometry->id, "2-openings-12-15");
    EXPECT_EQ(e->geometry->results.size(), 1u);
    EXPECT_EQ(coded(sc.log), std::vector<std::string>{"GEO031 No material and surface styles for:"});
}

// Three openings against a limit of two: none is processed, not even the first two, and the key
// has no openings suffix. The later step for world coordinates still runs.
TEST_F(converter_test, too_many_openings_are_warned_about_and_left_alone) {
    two_openings();
    sc.product_at("IfcOpeningElement", 16);
    sc.plan.openings[1].push_back(16);
    sc.settings.get<UseWorldCoords>().value = true;
    // Zero and negative limits mean no limit, so all three openings enter the key.
    for (int limit : {2, 0, -1}) {
        sc.log.clear();
        sc.settings.get<MaxVoidsPerElement>().value = limit;
        const auto e = convert();
        if (limit == 2) {
            EXPECT_EQ(e->geometry->id, "2-world-coords");
            EXPECT_EQ(coded(sc.log), (std::vector<std::string>{
                                         "GEO031 No material and surface styles for:",
                                         "GEO403 Element has more openings than the maximum allowed. Openings will "
                                         "not be processed for this element:"}));
        } else {
            EXPECT_EQ(e->geometry->id, "2-openings-12-15-16-world-coords") << limit;
        }
    }
}

// When shapes were lost, the conversion ends early: the placement stays in the element and the key
// gets no suffix for world coordinates. When the kernel kept the shapes, the remaining steps go on
// as usual.
TEST_F(converter_test, failed_openings_keep_the_product_coordinates_only_when_shapes_were_lost) {
    two_openings();
    sc.settings.get<UseWorldCoords>().value = true;
    const struct {
        openings outcome;
        std::string key;
        std::string text;
        bool product_coordinates;
    } cases[] = {
        {openings::fail_losing_shapes, "2-openings-12-15", "Failed to process openings for:", true},
        {openings::throw_error, "2-openings-12-15", "Error processing openings for: Boolean failed:", true},
        {openings::fail_keeping_shapes, "2-openings-12-15-world-coords", "Failed to process openings for:", false},
    };
    for (const auto& c : cases) {
        sc.log.clear();
        sc.kernel.opening_outcome = c.outcome;
        const auto e = convert();
        EXPECT_EQ(e->geometry->id, c.key);
        ASSERT_EQ(e->geometry->results.size(), 1u);
        // The element's transformation times the result's placement is translation(10, 0, 0) in
        // every case; only the side that carries it differs.
        EXPECT_EQ(e->transformation.matrix->ccomponents(), c.product_coordinates ? translation(10, 0, 0) : Eigen::Matrix4d::Identity());
        EXPECT_EQ(e->geometry->results[0].placement->ccomponents(), c.product_coordinates ? Eigen::Matrix4d::Identity() : translation(10, 0, 0));
        EXPECT_EQ(coded(sc.log), (std::vector<std::string>{"GEO031 No material and surface styles for:", "GEO033 " + c.text}));
    }
}

// `IfcSpaceZone` is a subtype of `IfcSpace`, so the test also shows that subtypes count as spaces.
TEST_F(converter_test, forced_transparency_changes_a_copy_of_the_style_of_spaces_only) {
    sc.product_at("IfcSpaceZone", 3);
    sc.add("IfcSurfaceStyle", 30);
    sc.plan.items[30] = surface_style(0, 0, 1);
    sc.plan.style_sources[1] = 30;
    sc.plan.style_sources[3] = 30;
    sc.settings.get<ForceSpaceTransparency>().value = 0.8;
    // One converter serves both products here, since `convert()` would build a new one for each.
    // The space goes first, so a change written into the shared style would reach the wall after
    // it.
    made = std::make_unique<converter>(kernels::construct(&sc.file, scene::kernel_name, sc.settings, sc.log), &sc.file,
                                       sc.settings, sc.log);
    const auto rep = sc.file.instance_by_id(2);
    const std::unique_ptr<native_element> space(made->create_brep_for_representation_and_product(rep, sc.file.instance_by_id(3)));
    const std::unique_ptr<native_element> wall(made->create_brep_for_representation_and_product(rep, sc.file.instance_by_id(1)));
    EXPECT_EQ(space->geometry->results[0].style->transparency, 0.8);
    // NaN marks a transparency that was not set.
    EXPECT_TRUE(std::isnan(wall->geometry->results[0].style->transparency));
    EXPECT_TRUE(std::isnan(taxonomy::dcast<taxonomy::style>(made->mapping->map(sc.file.instance_by_id(30)))->transparency));
}

TEST_F(converter_test, failures_of_parents_and_unification_are_logged) {
    // No instance #999 exists, so the lookup of the parent throws. Neither this nor the failed
    // unification stops the conversion: the element comes back with parent -1, and the log keeps
    // the order of the steps.
    sc.plan.parents[1] = 999;
    sc.settings.get<UnifyShapes>().value = true;
    sc.kernel.unify_throws = true;
    const auto e = convert();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->parent_id, -1);
    EXPECT_EQ(coded(sc.log), (std::vector<std::string>{"GEO031 No material and surface styles for:",
                                                       "GEO032 Instance #999 not found", "GEO035 Cannot unify"}));
}

TEST_F(converter_test, the_context_falls_back_on_the_context_type) {
    auto context = sc.add("IfcGeometricRepresentationContext", 40);
    context.set_attribute_value("ContextType", std::string("Model"));
    auto rep = sc.representation(4, unit_box());
    // Attribute 0 is `RepresentationIdentifier`, which would otherwise give the context.
    // Representation 5 below loses it too and gets no context here, which leaves an empty string.
    rep.unset_attribute_value(0);
    rep.set_attribute_value("ContextOfItems", context);
    EXPECT_EQ(convert(4)->context, "Model");
    sc.representation(5, unit_box()).unset_attribute_value(0);
    EXPECT_EQ(convert(5)->context, "");
}

// The geometry is shared by pointer and not converted again; id, parent and transformation come
// from the second product.
TEST_F(converter_test, a_processed_representation_is_shared_under_another_placement) {
    sc.product_at("IfcWall", 3, translation(0, 5, 0));
    sc.plan.parents[3] = 1;
    const auto first = convert();
    const std::unique_ptr<native_element> second(made->create_brep_for_processed_representation(
        sc.file.instance_by_id(3), placed_at(translation(0, 5, 0)), first.get()));
    EXPECT_EQ(second->geometry, first->geometry);
    EXPECT_EQ(second->id, 3);
    EXPECT_EQ(second->parent_id, 1);
    EXPECT_EQ(second->transformation.matrix->ccomponents(), translation(0, 5, 0));
    // Attribute 0 of the wall is its `GlobalId`, and an element cannot be made without it. The
    // `delete` in the next check frees the element should one be returned after all.
    sc.file.instance_by_id(3).unset_attribute_value(0);
    EXPECT_NE(error_text([&] { delete made->create_brep_for_processed_representation(sc.file.instance_by_id(3), nullptr, first.get()); }),
              "no exception");
}

TEST_F(converter_test, a_single_instance_converts_without_product_steps) {
    // Called only to create `made`; its element is dropped at once.
    convert();
    sc.add("IfcSurfaceStyle", 50);
    // Style #50 has no entry in the plan, so nothing is mapped and the list is empty, without an
    // error.
    EXPECT_TRUE(made->convert(sc.file.instance_by_id(50)).empty());
    EXPECT_EQ(made->mapping_time, 0.0);
    EXPECT_EQ(made->convert(sc.file.instance_by_id(2)).size(), 1u);
    // An empty collection does map but yields no shape, and that is an error, unlike the unmapped
    // #50. The plan goes by id, so the entity type of #6 does not matter.
    sc.plan.items[6] = [](const express::base& instance) { return taxonomy::make<taxonomy::collection>(instance); };
    sc.add("IfcSurfaceStyle", 6);
    EXPECT_EQ(error_text([&] { made->convert(sc.file.instance_by_id(6)); }), "Failed to convert item");
}

} // namespace
} // namespace kestrum::geom::test
