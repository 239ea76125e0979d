/*
 * Checks that flattening nested containers yields one new collection of the original leaf objects
 * in depth-first order. The tests build small trees with holding, run flatten or visit over them
 * and compare leaf addresses, so a copied leaf would fail even with equal content. Containers
 * serve as paths to the leaves: their own placement is neither carried over nor pushed down, and a
 * null child ends the walk with an exception.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "kestrum/taxonomy.h"
#include "support/taxonomy_items.h"

using namespace kestrum::geom::taxonomy;
using kestrum::test::holding;
using kestrum::geom::flatten;

namespace {

// Raw addresses compare by identity and the order of the children is kept, so one comparison
// checks which objects came out and in what sequence.
std::vector<item*> objects(const collection& c) {
    std::vector<item*> result;
    for (const auto& child : c.children) {
        result.push_back(child.get());
    }
    return result;
}

} // namespace

TEST(flatten, collects_the_very_leaves_depth_first) {
    auto x = make<extrusion>();
    auto c = make<circle>();
    auto e1 = make<edge>();
    auto e2 = make<edge>();
    auto input = holding<collection>(x, holding<collection>(c, holding<loop>(e1, e2)));
    input->matrix = make<matrix4>(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::UnitZ());

    const auto result = flatten(input);
    EXPECT_EQ(objects(*result), (std::vector<item*>{x.get(), c.get(), e1.get(), e2.get()}));
    EXPECT_NE(result, input);
    EXPECT_NE(result->identity, input->identity);
    EXPECT_FALSE(result->matrix);
    EXPECT_FALSE(result->surface_style);
    EXPECT_TRUE(result->instance.expired());
    EXPECT_FALSE(result->orientation);
    // The input is untouched.
    EXPECT_EQ(input->children.size(), 2u);
}

TEST(flatten, descends_every_container_class) {
    // A solid: edges shell by shell, face by face, loop by loop.
    std::vector<std::shared_ptr<edge>> edges;
    for (int i = 0; i < 5; ++i) {
        edges.push_back(make<edge>());
    }
    // Edges 0 and 1, then 2, then 3 and 4 sit in separate loops, the last in another shell, so the
    // order 0 to 4 comes out only if each branch is finished before the next. The plane set as
    // basis must not show up as a leaf.
    auto f1 = holding<face>(holding<loop>(edges[0], edges[1]), holding<loop>(edges[2]));
    f1->basis = make<plane>();
    auto s1 = holding<shell>(f1);
    auto s2 = holding<shell>(holding<face>(holding<loop>(edges[3], edges[4])));
    auto solid_ = holding<solid>(s1, s2);
    std::vector<item*> expected;
    for (const auto& e : edges) {
        expected.push_back(e.get());
    }
    EXPECT_EQ(objects(*flatten(holding<collection>(solid_))), expected);

    // A loft gives its children, not its axis; a boolean result its operands; a shared leaf twice.
    auto l1 = make<line>();
    // l1 is reached through the nested collection, then directly, then through b, which makes
    // three entries; the axis is a different line and would show up as a fourth.
    auto lo = holding<loft>(holding<collection>(l1), l1);
    lo->axis = make<line>();
    auto b = holding<boolean_result>(l1);
    EXPECT_EQ(objects(*flatten(holding<collection>(lo, b))), (std::vector<item*>{l1.get(), l1.get(), l1.get()}));
}

TEST(flatten, leaves_keep_their_own_placement) {
    auto l = make<line>();
    const auto own = make<matrix4>(Eigen::Vector3d(0, 5, 0), Eigen::Vector3d::UnitZ());
    l->matrix = own;
    auto input = holding<collection>(l);
    // Combined with the leaf's own shift this would give (1, 5, 0); instead the leaf keeps the
    // very matrix object it had.
    input->matrix = make<matrix4>(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d::UnitZ());
    const auto result = flatten(input);
    ASSERT_EQ(result->children.size(), 1u);
    EXPECT_EQ(result->children[0], l);
    EXPECT_EQ(result->children[0]->matrix, own);
}

TEST(flatten, empty_inputs_and_empty_children) {
    EXPECT_TRUE(flatten(make<collection>())->children.empty());
    EXPECT_TRUE(flatten(holding<collection>(make<collection>(), holding<collection>(make<collection>())))->children.empty());

    const auto with_hole = holding<collection>(make<line>(), holding<collection>(std::shared_ptr<geom_item>()));
    try {
        flatten(with_hole);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unexpected topology");
    }
}

TEST(flatten, visit_hands_out_each_leaf) {
    auto e1 = make<edge>();
    auto e2 = make<edge>();
    std::vector<item*> seen;
    kestrum::geom::visit<loop>(holding<loop>(e1, e2), [&seen](const std::shared_ptr<item>& leaf) {
        seen.push_back(leaf.get());
    });
    EXPECT_EQ(seen, (std::vector<item*>{e1.get(), e2.get()}));
}
