/*
 * Runs an iterator over a small scene in which several representations can map to one item, and
 * checks which tasks merge, what geometry the elements share, their order and the logged counts.
 * The fixture prepares two walls and switches merging on. Each test adjusts the scene first, then
 * creates the iterator and drains it, and afterwards reads elements and log messages together.
 */
#include "kestrum/iterator.h"

#include "geometry/conversion/scene.h"
#include "kestrum/triangulation.h"

#include <gtest/gtest.h>

namespace kestrum::geom::test {
namespace {

using settings_detail::NoParallelMapping;
using settings_detail::PermissiveShapeReuse;

const std::string merged_two = "Merged 2 tasks into 1 tasks due to permissive shape reuse";

// Representation #101 is a box wrapped in a collection placed at (0, 0, 7) with a red style;
// #102 maps to the very same item. Walls #1 and #2 use one each.
class shape_reuse_test : public ::testing::Test {
protected:
    shape_reuse_test() {
        // Merging needs both settings. The scene named other further down sets only
        // PermissiveShapeReuse, and its two tasks stay separate.
        sc.settings.get<NoParallelMapping>().value = true;
        sc.settings.get<PermissiveShapeReuse>().value = true;
        sc.product_at("IfcWall", 1, translation(1, 0, 0));
        sc.product_at("IfcWall", 2, translation(2, 0, 0));
        sc.representation(101, [this](const express::base& instance) {
            auto c = taxonomy::make<taxonomy::collection>(instance);
            c->matrix = placed_at(translation(0, 0, 7));
            c->surface_style = red;
            c->children.push_back(box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
            return c;
        });
        sc.representation(102, unit_box());
        // This entry makes #102 yield the item of #101 instead of a box of its own. Without it the
        // two representations have distinct items and cannot merge.
        sc.plan.same_item[102] = 101;
        // Each task pairs a representation id with the ids of the products that use it.
        sc.plan.tasks = {{101, {1}}, {102, {2}}};
    }

    // Initialised before the constructor body runs, and declared before sc so that it outlives the
    // scene, whose callback reads it through this.
    std::shared_ptr<taxonomy::style> red = [] {
        auto s = taxonomy::make<taxonomy::style>("red");
        s->diffuse = taxonomy::colour(1, 0, 0);
        return s;
    }();
    scene sc;
};

TEST_F(shape_reuse_test, records_of_one_item_merge_into_a_container_of_the_first_representation) {
    const auto elements = drain(*sc.make_iterator(1));
    ASSERT_EQ(ids(elements), (std::vector<int>{1, 2}));
    EXPECT_EQ(texts(sc.log, "SYS026"), std::vector<std::string>{merged_two});
    EXPECT_EQ(texts(sc.log, "SYS027"), std::vector<std::string>{"Created 1 tasks for 2 products"});
    for (const auto& e : elements) {
        const auto& t = dynamic_cast<const triangulation_element&>(*e);
        // Wall #2 uses #102, yet its geometry carries the id of the first representation in the
        // merged group.
        EXPECT_EQ(t.geometry->id, "101");
        ASSERT_EQ(t.geometry->materials.size(), 1u);
        EXPECT_EQ(t.geometry->materials[0], red);
        // Compares the geometry objects themselves: both elements share one, not two equal copies.
        EXPECT_EQ(t.geometry, dynamic_cast<const triangulation_element&>(*elements[0]).geometry);
    }
    // The collection has a single child, so its placement moves into the element's transformation:
    // x comes from the wall, z = 7 from the collection.
    EXPECT_EQ(elements[0]->transformation.matrix->ccomponents(), translation(1, 0, 7));
    EXPECT_EQ(elements[1]->transformation.matrix->ccomponents(), translation(2, 0, 7));
    EXPECT_TRUE(texts(sc.log, "GEO031").empty());
}

TEST_F(shape_reuse_test, nothing_merges_without_the_same_object_or_without_up_front_mapping) {
    {
        // Up-front mapping stays on here, but the items are now different objects, so the two
        // tasks remain.
        sc.plan.same_item.clear();
        const auto elements = drain(*sc.make_iterator(1));
        EXPECT_EQ(elements.size(), 2u);
        EXPECT_TRUE(texts(sc.log, "SYS026").empty());
    }
    // The opposite case: the item is shared, but NoParallelMapping is left unset, so nothing is
    // merged.
    scene other;
    other.product_at("IfcWall", 1);
    other.product_at("IfcWall", 2);
    other.representation(101, unit_box());
    other.representation(102, unit_box());
    other.plan.same_item[102] = 101;
    other.plan.tasks = {{101, {1}}, {102, {2}}};
    other.settings.get<PermissiveShapeReuse>().value = true;
    EXPECT_EQ(drain(*other.make_iterator(1)).size(), 2u);
    EXPECT_EQ(texts(other.log, "SYS027"), std::vector<std::string>{"Created 2 tasks for 2 products"});
    EXPECT_TRUE(texts(other.log, "SYS026").empty());
}

TEST_F(shape_reuse_test, a_container_of_two_is_the_key_itself) {
    // With two children the collection is not unwrapped and is itself what the tasks are matched
    // by. Its placement then goes into the vertices, not into the element: the transformation
    // keeps only the wall's (1, 0, 0), while the first vertex has z = 7. The smallest coordinate,
    // 0, comes from x and y, as z starts at 7.
    sc.plan.items[101] = [](const express::base& instance) {
        auto c = taxonomy::make<taxonomy::collection>(instance);
        c->matrix = placed_at(translation(0, 0, 7));
        c->children = {box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()), box(Eigen::Vector3d::Ones(), Eigen::Vector3d(2, 2, 2))};
        return c;
    };
    const auto elements = drain(*sc.make_iterator(1));
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(texts(sc.log, "SYS026"), std::vector<std::string>{merged_two});
    EXPECT_EQ(elements[0]->transformation.matrix->ccomponents(), translation(1, 0, 0));
    const auto& verts = dynamic_cast<const triangulation_element&>(*elements[0]).geometry->verts;
    EXPECT_EQ(*std::min_element(verts.begin(), verts.end()), 0.0);
    EXPECT_EQ(verts[2], 7.0);
}

// Merged records follow the first appearance of their items, so every run hands elements out alike.
TEST_F(shape_reuse_test, merged_records_keep_the_order_of_first_appearance) {
    sc.product_at("IfcWall", 3);
    sc.product_at("IfcWall", 4);
    sc.representation(103, unit_box());
    sc.representation(104, unit_box());
    sc.representation(105, unit_box());
    sc.plan.same_item[104] = 101;
    // #104 shares the item of #101, so product 3 joins the first group and comes out before
    // product 2. The groups are {1, 3}, {2} and {4}.
    sc.plan.tasks = {{101, {1}}, {103, {2}}, {104, {3}}, {105, {4}}, {106, {4}}};
    // #106 exists but has no item, so it is left out of the counts: five planned tasks, four
    // before merging, three after. Product 4 is still delivered once, through #105.
    sc.add("IfcShapeRepresentation", 106);
    const auto elements = drain(*sc.make_iterator(1));
    EXPECT_EQ(ids(elements), (std::vector<int>{1, 3, 2, 4}));
    EXPECT_EQ(texts(sc.log, "SYS026"), std::vector<std::string>{"Merged 4 tasks into 3 tasks due to permissive shape reuse"});
    EXPECT_EQ(texts(sc.log, "SYS027"), std::vector<std::string>{"Created 3 tasks for 4 products"});
}

} // namespace
} // namespace kestrum::geom::test
