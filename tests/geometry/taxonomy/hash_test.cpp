/*
 * Pins the structural hashes of many kinds of item to fixed values and checks what feeds them.
 * Small builders make the items, recipes maps each golden name to a function that builds its item
 * afresh and calls calc_hash, and the first test compares the two tables name by name. calc_hash
 * computes an item's value anew, while hash() stores its first result in hash_ and returns that
 * from then on. Containers read their children through that memo, so a child must be complete
 * before it or a parent is hashed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "kestrum/taxonomy.h"
#include "support/taxonomy_items.h"

using namespace kestrum::geom::taxonomy;
using kestrum::test::moved;
using kestrum::test::make_circle;

namespace {

// Printed by hash_golden.py next to this file, which follows the recipes on its own; a test of the
// build runs it with --check against this table.
const std::map<std::string, std::size_t> golden{
    {"matrix4_absent", 0x06cba0c33af7f309},
    {"matrix4_absent_components", 0x0000000066e34692},
    {"vector_absent_components", 0x00000000947e295a},
    {"point3_absent", 0xe0ef75d9bbecbba8},
    {"point3_origin", 0xada05c8c460ff24c},
    {"point3_123", 0x035073039b90307a},
    {"direction3_001", 0x96017a05edb11f3b},
    {"matrix4_moved_123", 0x842df45e4c86bbf1},
    {"colour_red", 0x281352049d9b3b38},
    {"collection_empty", 0xd8a14a7d525c64ff},
    {"line", 0x446d7ca73114af07},
    {"circle_r1", 0x4e6c3d5b55499210},
    {"circle_r2_5_moved_123", 0xb87f7e1d51bc9526},
    {"ellipse_2_1", 0x9565e460ad9db935},
    {"functor_item", 0xeee6cd1b9515e5ea},
    {"piecewise_function", 0x9a0a1cd2c1177bce},
    {"gradient_function", 0x43eade58e000ed01},
    {"cant_function", 0xed016d23cb1560a8},
    {"offset_function", 0xfeac4831a13730bb},
    {"edge_full_turn", 0xd7413a057b5a0d97},
    {"edge_line_untrimmed_sense_false", 0x6dbf5fd6d80621e4},
    {"edge_no_basis_sense_true", 0x27a0a069741178ad},
    {"loop_two_edges_exterior", 0xbd2cae438a19fe6f},
    {"loop_two_edges_closed_false", 0x3f2e708d06252b5d},
    {"loop_empty", 0x752104073c7596bf},
    {"face_no_basis", 0xefabafef886ab432},
    {"face_basis_circle", 0xf7e206fe298fe4ec},
    {"shell_closed", 0x1b6e6bf1b4a3bd31},
    {"solid_of_shell", 0x364a4628c146de2e},
    {"loft_axis_line", 0xc4e6e50f9f69dbc4},
    {"loft_no_axis", 0x68e063c3141f6425},
    {"extrusion_circle", 0xbbf95a7c1e3250d4},
    {"style_wall", 0x3820a94d1223e76c},
    {"style_empty_name", 0x235f9a32e9548a83},
    {"style_long_name", 0xb0d74d5e86f83d4a},
};

std::shared_ptr<edge> full_turn() {
    auto e = make<edge>();
    e->basis = make_circle(1.0);
    // Numeric trims hash by value. A point trim enters by address, which can differ from run to
    // run and could not be held in a fixed table.
    e->start = 0.0;
    e->end = 2 * M_PI;
    return e;
}

std::shared_ptr<edge> untrimmed_line() {
    auto e = make<edge>();
    e->basis = make<line>();
    e->sense = false;
    return e;
}

// nullopt leaves a flag unset, a third state besides true and false. The edges are new on every
// call, yet loops built twice with the same flags hash alike, because the content of the edges
// counts and not their addresses.
std::shared_ptr<loop> two_edges(std::optional<bool> exterior, std::optional<bool> closed) {
    auto l = make<loop>();
    l->children = {full_turn(), untrimmed_line()};
    l->exterior = exterior;
    l->closed = closed;
    return l;
}

// A null basis is allowed and gives a face without one; face_no_basis and face_basis_circle differ
// in this alone.
std::shared_ptr<face> face_over(std::shared_ptr<item> basis) {
    auto f = make<face>();
    f->children = {two_edges(true, std::nullopt)};
    f->basis = std::move(basis);
    return f;
}

std::shared_ptr<style> make_style(const std::string& name) { return make<style>(name); }

// Each named item of the golden table, built afresh.
std::map<std::string, std::function<std::size_t()>> recipes() {
    // An entry added here needs one of the same name in golden, and the other way round, or the
    // comparing test fails on the sizes.
    std::map<std::string, std::function<std::size_t()>> r;
    r["matrix4_absent"] = [] { return matrix4().calc_hash(); };
    // The braces convert to the table's type and would not compile if that conversion could lose
    // bits.
    r["matrix4_absent_components"] = [] { return std::size_t{matrix4().hash_components()}; };
    r["vector_absent_components"] = [] { return std::size_t{point3().hash_components()}; };
    r["point3_absent"] = [] { return point3().calc_hash(); };
    r["point3_origin"] = [] { return point3(0, 0, 0).calc_hash(); };
    r["point3_123"] = [] { return point3(1, 2, 3).calc_hash(); };
    r["direction3_001"] = [] { return direction3(0, 0, 1).calc_hash(); };
    r["matrix4_moved_123"] = [] { return moved(1, 2, 3)->calc_hash(); };
    r["colour_red"] = [] { return colour(1, 0, 0).calc_hash(); };
    r["collection_empty"] = [] { return collection().calc_hash(); };
    r["line"] = [] { return line().calc_hash(); };
    r["circle_r1"] = [] { return make_circle(1.0)->calc_hash(); };
    r["circle_r2_5_moved_123"] = [] { return make_circle(2.5, moved(1, 2, 3))->calc_hash(); };
    r["ellipse_2_1"] = [] {
        ellipse e;
        e.radius = 2.0;
        e.radius2 = 1.0;
        return e.calc_hash();
    };
    r["functor_item"] = [] { return functor_item(7.0, nullptr, 5, 1).calc_hash(); };
    r["piecewise_function"] = [] { return piecewise_function(0.0, piecewise_function::spans_type{}).calc_hash(); };
    r["gradient_function"] = [] {
        // One empty function serves as both arguments. It has to exist even though it holds no
        // spans, since the constructor refuses null pointers.
        auto p = make<piecewise_function>(0.0, piecewise_function::spans_type{});
        return gradient_function(p, p).calc_hash();
    };
    r["cant_function"] = [] {
        auto p = make<piecewise_function>(0.0, piecewise_function::spans_type{});
        return cant_function(make<gradient_function>(p, p), p).calc_hash();
    };
    r["offset_function"] = [] {
        auto p = make<piecewise_function>(0.0, piecewise_function::spans_type{});
        return offset_function(p, p).calc_hash();
    };
    r["edge_full_turn"] = [] { return full_turn()->calc_hash(); };
    r["edge_line_untrimmed_sense_false"] = [] { return untrimmed_line()->calc_hash(); };
    r["edge_no_basis_sense_true"] = [] {
        edge e;
        e.start = 0.5;
        e.sense = true;
        return e.calc_hash();
    };
    r["loop_two_edges_exterior"] = [] { return two_edges(true, std::nullopt)->calc_hash(); };
    r["loop_two_edges_closed_false"] = [] { return two_edges(std::nullopt, false)->calc_hash(); };
    r["loop_empty"] = [] { return loop().calc_hash(); };
    r["face_no_basis"] = [] { return face_over(nullptr)->calc_hash(); };
    r["face_basis_circle"] = [] { return face_over(make_circle(1.0))->calc_hash(); };
    r["shell_closed"] = [] {
        shell s;
        s.children = {face_over(make_circle(1.0))};
        s.closed = true;
        return s.calc_hash();
    };
    r["solid_of_shell"] = [] {
        // The shell is made as a shared item because the children of a solid are held by shared
        // pointers; the solid itself can live on the stack, as nothing else holds it.
        auto s = make<shell>();
        s->children = {face_over(make_circle(1.0))};
        s->closed = true;
        solid so;
        so.children = {s};
        return so.calc_hash();
    };
    r["loft_axis_line"] = [] {
        loft l;
        l.children = {make_circle(1.0), make_circle(2.5, moved(1, 2, 3))};
        l.axis = make<line>();
        return l.calc_hash();
    };
    r["loft_no_axis"] = [] {
        loft l;
        l.children = {make_circle(1.0)};
        return l.calc_hash();
    };
    r["extrusion_circle"] = [] {
        // The test extrusion_hashes_its_basis_afresh builds the same extrusion and compares it
        // with this golden entry, so a change here has to be made there too.
        extrusion x;
        x.basis = make_circle(1.0);
        x.direction = make<direction3>(0, 0, 1);
        x.depth = 2.0;
        x.matrix = moved(1, 2, 3);
        return x.calc_hash();
    };
    r["style_wall"] = [] {
        auto s = make_style("IfcWall");
        s->diffuse.components() << 0.9, 0.9, 0.9;
        s->transparency = 0.25;
        return s->calc_hash();
    };
    r["style_empty_name"] = [] {
        auto s = make_style("");
        s->specularity = 0.5;
        return s->calc_hash();
    };
    r["style_long_name"] = [] {
        auto s = make_style("Concrete, grey 123");
        s->surface.components() << 0.1, 0.2, 0.3;
        s->specular.components() << 1, 1, 1;
        // This flag leaves the golden value as it would be without it, since it takes no part in
        // the hash.
        s->use_surface = true;
        return s->calc_hash();
    };
    return r;
}

// An item whose recipe yields 0, to see the memo step in.
class zero_hash : public geom_item {
public:
    item* clone_() const override { return new zero_hash(*this); }
    kinds kind() const override { return kinds::node; }
    std::size_t calc_hash() const override { return 0; }
};

} // namespace

TEST(structural_hash, every_recipe_gives_the_independently_computed_value) {
    const auto r = recipes();
    // Equal sizes, together with a recipe found for each golden name, mean that both tables hold
    // the same names; a recipe without a golden value would otherwise go unnoticed.
    ASSERT_EQ(r.size(), golden.size());
    for (const auto& [name, expected] : golden) {
        SCOPED_TRACE(name);
        ASSERT_EQ(r.count(name), 1u);
        EXPECT_EQ(r.at(name)(), expected);
    }
}

TEST(structural_hash, is_memoised_and_never_zero) {
    auto c = make_circle(1.0);
    // A 0 in hash_ means that no hash has been computed yet, so 0 cannot also be stored as a
    // result.
    EXPECT_EQ(c->hash_, 0u);
    EXPECT_EQ(c->hash(), golden.at("circle_r1"));
    EXPECT_EQ(c->hash_, golden.at("circle_r1"));
    // The memo is kept even when the item changes afterwards.
    c->radius = 2.0;
    // The radius is now 2, yet hash() and hash_functor both go on giving the value for radius 1.
    // An item must therefore have its final content before its first hash() call.
    EXPECT_EQ(c->hash(), golden.at("circle_r1"));
    EXPECT_EQ(hash_functor()(c), golden.at("circle_r1"));

    zero_hash z;
    // calc_hash yields 0 here and hash() turns it into 1; with 0 kept, the item would still look
    // unhashed.
    EXPECT_EQ(z.hash(), 1u);
}

TEST(structural_hash, reads_what_the_recipes_name_and_nothing_else) {
    // calc_hash bypasses the memo of the two items themselves, so an earlier hash() on either
    // cannot hide a difference.
    const auto same = [](const item& a, const item& b) { return a.calc_hash() == b.calc_hash(); };

    // Negative zero hashes like zero.
    EXPECT_TRUE(same(*make_circle(0.0), *make_circle(-0.0)));
    // An empty placement, one without components and no other: the same hash.
    line empty_placement;
    line absent_components;
    absent_components.matrix = make<matrix4>();
    EXPECT_TRUE(same(empty_placement, absent_components));
    line placed_line;
    placed_line.matrix = moved(1, 0, 0);
    // A line does read its placement: the equality above comes from treating a null matrix and one
    // without components alike, not from skipping the placement.
    EXPECT_FALSE(same(empty_placement, placed_line));

    // Containers ignore their placement, style, instance and orientation.
    auto placed = face_over(nullptr);
    placed->matrix = moved(0, 0, 5);
    placed->surface_style = make_style("x");
    placed->orientation = false;
    // Faces at different places thus share a hash, and it takes a comparison to tell them apart.
    EXPECT_TRUE(same(*placed, *face_over(nullptr)));

    // use_surface takes no part in a style's hash.
    auto a = make_style("s");
    auto b = make_style("s");
    b->use_surface = true;
    EXPECT_TRUE(same(*a, *b));

    // Point trims enter by address: distinct equal points differ, a shared point does not.
    auto p = make<point3>(1, 2, 3);
    edge e1;
    edge e2;
    edge e3;
    e1.start = p;
    e2.start = p;
    e3.start = make<point3>(1, 2, 3);
    EXPECT_TRUE(same(e1, e2));
    EXPECT_FALSE(same(e1, e3));

    // Kinds a plug-in defines hash without throwing, and by their placement.
    cylinder c1;
    cylinder c2;
    c2.matrix = moved(1, 0, 0);
    EXPECT_FALSE(same(c1, c2));
}

TEST(structural_hash, extrusion_hashes_its_basis_afresh) {
    // The basis's memo is stale on purpose: the extrusion must not read it.
    auto basis = make_circle(1.0);
    basis->hash_ = 12345;
    extrusion x;
    x.basis = basis;
    x.direction = make<direction3>(0, 0, 1);
    x.depth = 2.0;
    x.matrix = moved(1, 2, 3);
    // The result equals the entry computed from a basis with no memo set; had 12345 entered the
    // hash, the two would differ.
    EXPECT_EQ(x.calc_hash(), golden.at("extrusion_circle"));
}

TEST(structural_hash, children_enter_through_their_memo) {
    auto l = two_edges(true, std::nullopt);
    // calc_hash stores nothing in the loop's own hash_, so the second call below computes again
    // and can see the changed child.
    const std::size_t fresh = l->calc_hash();
    // If the loop hashed this edge afresh, the edge's unchanged content would give the same result
    // as before; 99 gets through because a container takes a child's remembered value. The basis
    // of an extrusion, tested above, is treated the other way round.
    l->children[0]->hash_ = 99;
    EXPECT_NE(l->calc_hash(), fresh);
}
