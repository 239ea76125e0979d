/*
 * Exercises reverse() on geometry trees: an edge flips its orientation, a container turns round
 * its child order and reverses its children, and the curves, sweeps, surfaces and values tabled
 * here throw topology_error. Small builders make the trees, and state_of flattens one into a
 * tree_state that can be compared before and after a call. Items are held through shared_ptr, so
 * one edge can sit in several containers or twice in one, and the tests pin what that sharing does
 * to order and orientation.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/taxonomy.h"

using namespace kestrum::geom::taxonomy;

namespace {

std::shared_ptr<edge> edge_with(std::optional<bool> orientation) {
    auto e = make<edge>();
    e->orientation = orientation;
    return e;
}

template <typename C, typename... Children>
std::shared_ptr<C> container(Children... children) {
    auto c = make<C>();
    (c->children.push_back(children), ...);
    return c;
}

std::shared_ptr<extrusion> an_extrusion() {
    auto x = make<extrusion>();
    x->basis = make<face>();
    x->direction = make<direction3>(0.0, 0.0, 1.0);
    x->depth = 1.0;
    return x;
}

// Everything a reversal may change in a tree: each container's children in order and each edge's
// orientation.
struct tree_state {
    // Children are compared by address, so swapping two equal-looking edges still counts as a
    // change. An empty child is recorded as a null entry. The pointers do not own, so the tree
    // must outlive the state.
    std::vector<std::vector<const item*>> orders;
    std::vector<std::optional<bool>> orientations;
    // Equality is on optionals, so an unset orientation differs from true even though both flip to
    // false.
    bool operator==(const tree_state&) const = default;
};

// Declared ahead because the two collect overloads call each other.
template <typename T>
void collect(const std::vector<std::shared_ptr<T>>& children, tree_state& state);

void collect(const item* x, tree_state& state) {
    if (x == nullptr) {
        return;
    }
    if (const auto* e = dynamic_cast<const edge*>(x)) {
        state.orientations.push_back(e->orientation);
    } else if (const auto* l = dynamic_cast<const loop*>(x)) {
        collect(l->children, state);
    } else if (const auto* f = dynamic_cast<const face*>(x)) {
        collect(f->children, state);
    } else if (const auto* c = dynamic_cast<const collection_base<geom_item>*>(x)) {
        // Kinds that match no branch, such as an extrusion or a circle, add nothing of their own;
        // they show up just as a pointer in their parent's order.
        collect(c->children, state);
    }
}

template <typename T>
void collect(const std::vector<std::shared_ptr<T>>& children, tree_state& state) {
    std::vector<const item*> order;
    for (const auto& child : children) {
        order.push_back(child.get());
    }
    // The parent's order is stored before descending. For a collection of loop(e1, e2) and e3,
    // orders becomes {loop, e3}, {e1, e2} and orientations lists e1, e2, e3. An edge held twice is
    // listed twice.
    state.orders.push_back(order);
    for (const auto& child : children) {
        collect(child.get(), state);
    }
}

tree_state state_of(const item& root) {
    tree_state state;
    collect(&root, state);
    return state;
}

} // namespace

TEST(reversal, an_edge_flips_only_its_orientation) {
    const auto p = make<point3>();
    auto e = make<edge>();
    e->start = p;
    e->end = 2.0;
    e->sense = false;
    // Unset counts as true: the first flip gives false, the second true, the third false again.
    const std::optional<bool> expected[] = {false, true, false};
    for (const auto orientation : expected) {
        e->reverse();
        EXPECT_EQ(e->orientation, orientation);
    }
    EXPECT_EQ(std::get<std::shared_ptr<point3>>(e->start), p);
    EXPECT_EQ(std::get<double>(e->end), 2.0);
    EXPECT_EQ(e->sense, std::optional<bool>(false));
}

TEST(reversal, a_loop_reverses_its_order_then_each_edge_visibly_to_every_container_sharing_them) {
    const auto e1 = edge_with(std::nullopt);
    const auto e2 = edge_with(true);
    const auto e3 = edge_with(false);
    const auto l = container<loop>(e1, e2, e3);
    // Holds the same three edge objects in a child list of its own, so it sees their flipped
    // orientations while its order stays e1, e2, e3.
    const auto other = container<loop>(e1, e2, e3);
    l->reverse();
    EXPECT_EQ(l->children, (std::vector<std::shared_ptr<edge>>{e3, e2, e1}));
    EXPECT_EQ(e1->orientation, std::optional<bool>(false));
    EXPECT_EQ(e2->orientation, std::optional<bool>(false));
    EXPECT_EQ(e3->orientation, std::optional<bool>(true));
    // The reversal is expressed through the children; the loop's own orientation stays unset.
    EXPECT_FALSE(l->orientation.has_value());
    EXPECT_EQ(other->children, (std::vector<std::shared_ptr<edge>>{e1, e2, e3}));
}

TEST(reversal, nested_containers_reverse_at_every_level) {
    const auto e1 = edge_with(std::nullopt);
    const auto e2 = edge_with(std::nullopt);
    const auto e3 = edge_with(std::nullopt);
    const auto inner = container<loop>(e3);
    const auto f = container<face>(inner);
    const auto first = container<loop>(e1, e2);
    const auto root = container<collection>(first, f);
    root->reverse();
    EXPECT_EQ(root->children, (std::vector<std::shared_ptr<geom_item>>{f, first}));
    EXPECT_EQ(first->children, (std::vector<std::shared_ptr<edge>>{e2, e1}));
    // e1 and e2 lie two levels down and e3 three, yet each is flipped exactly once, from unset to
    // false.
    for (const auto& e : {e1, e2, e3}) {
        EXPECT_EQ(e->orientation, std::optional<bool>(false));
    }
}

TEST(reversal, curves_sweeps_values_and_plugin_kinds_refuse_unchanged) {
    const auto pw = make<piecewise_function>(0.0, piecewise_function::spans_type{});
    const std::shared_ptr<item> table[] = {
        make<line>(),      make<circle>(),   make<ellipse>(),  make<bspline_curve>(),   make<offset_curve>(),
        an_extrusion(),    make<sweep_along_curve>(), make<plane>(), make<cylinder>(),  make<sphere>(),
        make<torus>(),     make<bspline_surface>(), make<revolve>(), make<node>(),      make<point3>(),
        make<direction3>(), make<matrix4>(), make<colour>(),   make<style>("s"),       pw,
        make<functor_item>(1.0, nullptr, 5, 1),
    };
    for (const auto& x : table) {
        SCOPED_TRACE(kind_to_string(x->kind()));
        try {
            x->reverse();
            // Records a failure without throwing, so the remaining kinds are still tried.
            ADD_FAILURE() << "no exception";
        } catch (const topology_error& e) {
            EXPECT_STREQ(e.what(), "Generic topology error");
        }
        EXPECT_FALSE(x->orientation.has_value());
    }
}

TEST(reversal, a_failed_reversal_leaves_every_order_and_orientation_as_it_was) {
    struct failure_case {
        std::string name;
        std::shared_ptr<item> root;
    };
    const auto e1 = edge_with(std::nullopt);
    const auto e2 = edge_with(true);
    const auto e3 = edge_with(false);
    // Two flips would turn this unset edge into true, and flipping twice more would give true
    // again. Restoring it therefore needs the earlier value, not a second reversal.
    const auto twice = edge_with(std::nullopt);
    const std::vector<failure_case> table = {
        {"the sweep is met before the loop",
         container<collection>(container<loop>(e1, e2), container<collection>(e3, an_extrusion()))},
        {"the loop and an edge are reversed before the sweep",
         container<collection>(container<collection>(an_extrusion(), e3), container<loop>(e1, e2))},
        {"a loop holding one edge twice", container<collection>(an_extrusion(), container<loop>(twice, twice))},
        {"a face whose loops are reversed before a curve refuses",
         container<collection>(make<circle>(), container<face>(container<loop>(e1, e2), container<loop>(e3)))},
        {"an empty child", container<collection>(std::shared_ptr<geom_item>(), container<loop>(e1, e2, e3))},
    };
    // The rows share e1, e2 and e3, which start unset, true and false, so the restore is checked
    // for each possible value of an orientation.
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, before the call, so a row is judged against its own starting
        // point.
        const tree_state before = state_of(*row.root);
        EXPECT_THROW(row.root->reverse(), topology_error);
        EXPECT_TRUE(state_of(*row.root) == before);
    }
}

TEST(reversal, the_edge_held_twice_is_reversed_twice) {
    const auto e = edge_with(std::nullopt);
    const auto l = container<loop>(e, e);
    // The loop visits its child list entry by entry, so the shared edge goes from unset to false
    // to true.
    l->reverse();
    EXPECT_EQ(e->orientation, std::optional<bool>(true));
}
