/*
 * Checks how the iterator moves models that stand far from the origin closer to it. The fixture
 * plans walls whose placements or representations lie far out; initialize() maps everything up
 * front, takes the offset from ApplyOffset or derives one from the records, and applies it before
 * conversion. The tests then read the result from the placements, the vertices or the mapped
 * items, and the chosen offset from the log.
 */
#include "kestrum/iterator.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/scene.h"
#include "kestrum/converter.h"
#include "kestrum/triangulation.h"

#include <gtest/gtest.h>

namespace kestrum::geom::test {
namespace {

using settings_detail::ApplyOffset;
using settings_detail::MaxOffset;
using settings_detail::NoParallelMapping;
using settings_detail::OffsetApplied;

class offset_removal_test : public ::testing::Test {
protected:
    // Both settings are needed for any offset to be removed: NoParallelMapping makes the mapping
    // happen up front, and MaxOffset sets the distance from which something counts as far.
    offset_removal_test() {
        sc.settings.get<NoParallelMapping>().value = true;
        sc.settings.get<MaxOffset>().value = 100.0;
    }

    // A wall standing at `m` with its own box representation.
    void wall(int id, const Eigen::Matrix4d& m, item_builder representation = unit_box()) {
        // The representation takes the id 100 + id, so it cannot collide with the few low product
        // ids in use here.
        sc.product_at("IfcWall", id, m);
        sc.representation(100 + id, std::move(representation));
        sc.plan.tasks.push_back({100 + id, {id}});
    }

    scene sc;
};

TEST_F(offset_removal_test, a_given_offset_moves_far_products) {
    // The offset is added to far placements: (1000, 2000, 5) becomes (0, 0, 5). Wall 2 at x = 3 is
    // within the limit of 100 and stays where it is.
    sc.settings.get<ApplyOffset>().value = std::vector<double>{-1000, -2000, 0};
    wall(1, translation(1000, 2000, 5));
    wall(2, translation(3, 0, 0));
    const auto it = sc.make_iterator(1);
    const auto elements = drain(*it);
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0]->transformation.matrix->ccomponents(), translation(0, 0, 5));
    EXPECT_EQ(elements[1]->transformation.matrix->ccomponents(), translation(3, 0, 0));
    // The message counts the products looked at, not the ones moved: only one of the two has
    // changed.
    EXPECT_EQ(texts(sc.log, "SYS029"), std::vector<std::string>{"Removed large offsets within 2 products"});
    EXPECT_EQ(texts(sc.log, "SYS030"), std::vector<std::string>{"Offset applied (-1000.000000,-2000.000000,0.000000)"});
    EXPECT_EQ(*it->settings().get<OffsetApplied>().value, (std::vector<double>{-1000, -2000, 0}));
}

TEST_F(offset_removal_test, a_given_offset_has_three_values) {
    sc.settings.get<ApplyOffset>().value = std::vector<double>{1, 2};
    wall(1, translation(1000, 2000, 5));
    const auto it = sc.make_iterator(1);
    // The length is not checked when the iterator is made but in initialize(), where the offset is
    // used.
    EXPECT_EQ(error_text([&] { it->initialize(); }), "ApplyOffset setting must be a vector of size 3");
}

TEST_F(offset_removal_test, nothing_happens_without_a_limit_or_without_up_front_mapping) {
    for (bool up_front : {true, false}) {
        // A scene of its own, because the fixture has already set both conditions. The first pass
        // lacks the limit, the second has one but no mapping up front.
        scene other;
        other.product_at("IfcWall", 1, translation(1000, 0, 0));
        other.representation(101, unit_box());
        other.plan.tasks.push_back({101, {1}});
        other.settings.get<NoParallelMapping>().value = up_front;
        if (!up_front) {
            other.settings.get<MaxOffset>().value = 1.0;
        }
        const auto it = other.make_iterator(1);
        const auto elements = drain(*it);
        EXPECT_EQ(elements[0]->transformation.matrix->ccomponents(), translation(1000, 0, 0));
        EXPECT_TRUE(texts(other.log, "SYS029").empty());
        EXPECT_FALSE(it->settings().get<OffsetApplied>().value);
    }
}

TEST_F(offset_removal_test, the_median_weight_chooses_the_offset) {
    // Weights 0, 0, 7, 9 and 9: the record of weight 7 gives the offset.
    wall(1, translation(0.5, 0, 0));
    // The weights fit the distance counted in whole limits of 100: 0.5 gives 0, 700 gives 7 and
    // 900 gives 9. The third of the five sorted weights is the median.
    wall(2, translation(0, 0, 0));
    wall(3, translation(0, 700, 0));
    wall(4, translation(900, 0, 0));
    wall(5, translation(0, 0, 900));
    drain(*sc.make_iterator(1));
    // The offset is the negated position, and negating 0.0 gives -0.0, which is printed with its
    // sign.
    EXPECT_EQ(texts(sc.log, "SYS030"), std::vector<std::string>{"Offset applied (-0.000000,-700.000000,-0.000000)"});

    scene near;
    near.settings = sc.settings;
    near.product_at("IfcWall", 1);
    near.representation(101, unit_box());
    near.plan.tasks.push_back({101, {1}});
    drain(*near.make_iterator(1));
    // Even if nothing is far, the step runs and logs an offset of zero.
    EXPECT_EQ(texts(near.log, "SYS029"), std::vector<std::string>{"Removed large offsets within 1 products"});
    EXPECT_EQ(texts(near.log, "SYS030"), std::vector<std::string>{"Offset applied (-0.000000,-0.000000,-0.000000)"});
}

// A far part under a near, turned product moves by the offset in the product's coordinates, so
// it lands at the world origin and keeps the product's turn.
TEST_F(offset_removal_test, a_far_solid_under_a_turned_product_lands_at_the_origin_keeping_the_turn) {
    sc.settings.get<MaxOffset>().value = 1000.0;
    // The product itself is near; the distance sits in the inner collection. The quarter turn
    // takes its x = 500000 to y = 500000 in the world, hence the offset along y in the log.
    wall(1, quarter_turn_about_z(), [](const express::base& instance) {
        auto inner = taxonomy::make<taxonomy::collection>();
        inner->matrix = placed_at(translation(500000, 0, 0));
        inner->children.push_back(box(Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones()));
        auto c = taxonomy::make<taxonomy::collection>(instance);
        c->children.push_back(inner);
        return c;
    });
    const auto elements = drain(*sc.make_iterator(1));
    ASSERT_EQ(elements.size(), 1u);
    // Only the inner part has moved, so the product keeps its matrix.
    EXPECT_EQ(elements[0]->transformation.matrix->ccomponents(), quarter_turn_about_z());
    const auto& verts = dynamic_cast<const triangulation_element&>(*elements[0]).geometry->verts;
    Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e9);
    Eigen::Vector3d hi = -lo;
    for (std::size_t i = 0; i < verts.size(); i += 3) {
        // The vertices are in the product's coordinates, so they are taken to the world first. The
        // turn maps (x, y) to (-y, x), which puts the unit box between (-1, 0, 0) and (0, 1, 1).
        const Eigen::Vector3d world = (quarter_turn_about_z() * Eigen::Vector4d(verts[i], verts[i + 1], verts[i + 2], 1)).head<3>();
        lo = lo.cwiseMin(world);
        hi = hi.cwiseMax(world);
    }
    EXPECT_TRUE(lo.isApprox(Eigen::Vector3d(-1, 0, 0))) << lo.transpose();
    EXPECT_TRUE(hi.isApprox(Eigen::Vector3d(0, 1, 1))) << hi.transpose();
    EXPECT_EQ(texts(sc.log, "SYS030"), std::vector<std::string>{"Offset applied (-0.000000,-500000.000000,-0.000000)"});
}

TEST_F(offset_removal_test, a_shifted_shell_keeps_its_rotation) {
    sc.settings.get<MaxOffset>().value = 1000.0;
    wall(1, Eigen::Matrix4d::Identity(), [](const express::base& instance) {
        auto s = box(Eigen::Vector3d(500000, 0, 0), Eigen::Vector3d(500002, 2, 2));
        s->matrix = placed_at(quarter_turn_about_z());
        auto c = taxonomy::make<taxonomy::collection>(instance);
        c->children.push_back(s);
        return c;
    });
    const auto it = sc.make_iterator(1);
    ASSERT_TRUE(it->initialize());
    // Reads the item back from the iterator's own mapping after initialize(), because the test is
    // about the matrix of the shell and not about the mesh made from it.
    const auto item = taxonomy::dcast<taxonomy::collection>(it->main_converter().mapping->map(sc.file.instance_by_id(101)));
    const Eigen::Matrix4d& placement = item->children[0]->matrix->ccomponents();
    const Eigen::Matrix3d rotation = placement.block<3, 3>(0, 0);
    EXPECT_EQ(rotation, Eigen::Matrix3d(quarter_turn_about_z().block<3, 3>(0, 0)));
    // The translation is the negated centre of the box: (500000 + 500002) / 2 = 500001 in x and (0
    // + 2) / 2 = 1 in y and z.
    EXPECT_EQ(Eigen::Vector3d(placement.block<3, 1>(0, 3)), Eigen::Vector3d(-500001, -1, -1));
}

// A product placement that two records share moves once.
TEST_F(offset_removal_test, a_shared_placement_moves_once) {
    sc.settings.get<ApplyOffset>().value = std::vector<double>{-5000, 0, 0};
    wall(1, translation(5000, 0, 0));
    sc.representation(102, unit_box());
    // Wall 1 now belongs to two records. Moving its placement once for each would end at 5000 - 2
    // * 5000 = -5000 instead of the origin.
    sc.plan.tasks.push_back({102, {1}});
    const auto elements = drain(*sc.make_iterator(1));
    ASSERT_EQ(elements.size(), 2u);
    EXPECT_EQ(elements[0]->transformation.matrix->ccomponents(), Eigen::Matrix4d::Identity());
    EXPECT_EQ(elements[1]->transformation.matrix->ccomponents(), Eigen::Matrix4d::Identity());
}

} // namespace
} // namespace kestrum::geom::test
