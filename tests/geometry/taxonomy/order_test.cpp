/*
 * Pins the order that less(), less_functor and equal_functor give to items: by kind, then by the
 * rule of that kind, with an exception for two distinct objects of a kind that has none. Small
 * builders make the items, cases() pairs them with the expected relation, and observed() compares
 * a pair in both directions and checks that the three functions agree. Further tests cover kinds
 * without a rule and B-spline curves, and a seeded generator feeds mixed items, NaN included, to a
 * check of the strict weak ordering that std::sort relies on.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "kestrum/instance_data.h"
#include "kestrum/taxonomy.h"
#include "support/taxonomy_items.h"

using namespace kestrum::geom::taxonomy;
using kestrum::test::moved;
using kestrum::test::make_circle;
using kestrum::test::holding;

namespace {

using item_ptr = std::shared_ptr<const item>;

const double qnan = std::numeric_limits<double>::quiet_NaN();

// Orientation, sense, basis and placement stay unset, so two segments differ in their trims alone
// until a case changes something.
std::shared_ptr<edge> segment(double x0, double x1) {
    auto e = make<edge>();
    e->start = make<point3>(x0, 0, 0);
    e->end = make<point3>(x1, 0, 0);
    return e;
}

// Stores the pointers it is given without copying the items. Extrusions are compared by which
// basis and direction objects they hold, so it matters whether callers share them.
std::shared_ptr<extrusion> extrude(std::shared_ptr<item> basis, std::shared_ptr<direction3> d, double depth) {
    auto x = make<extrusion>();
    x->basis = std::move(basis);
    x->direction = std::move(d);
    x->depth = depth;
    return x;
}

std::shared_ptr<face> order_face_over(std::shared_ptr<item> basis, std::shared_ptr<loop> boundary) {
    auto f = holding<face>(std::move(boundary));
    f->basis = std::move(basis);
    return f;
}

// type_identity_t keeps `change` out of template deduction: T comes from `x` alone and a lambda
// can then convert to std::function. The object is changed in place and handed back, so pass a
// fresh item, not one that other cases share.
template <typename T>
std::shared_ptr<T> order_with(std::shared_ptr<T> x, std::type_identity_t<std::function<void(T&)>> change) {
    change(*x);
    return x;
}

enum class relation { less, equal, greater };

struct order_case {
    std::string name;
    item_ptr a;
    item_ptr b;
    // Position of `a` relative to `b`.
    relation expected;
};

// A record outside any file, for items that differ only in their source instance.
const express::base& some_instance() {
    // The static record owns the data for the whole run. An instance handle expires once its
    // record is gone, and the case that uses it needs a live one.
    static const auto record = std::make_shared<kestrum::instance_data>(nullptr, nullptr, 3);
    static const express::base handle(record);
    return handle;
}

std::vector<order_case> cases() {
    // These objects are shared by several rows. Where a rule goes by object and not by content,
    // sharing is what makes two items equal; the rows don't modify them.
    auto shared_loop = holding<loop>(segment(0, 1));
    auto basis = make_circle(1.0);
    auto up = make<direction3>(0, 0, 1);
    auto shared_point = make<point3>(1, 2, 3);
    auto offset = make<offset_curve>();
    // Cylinders have no comparison rule, so faces over two of them are ordered by the addresses of
    // the cylinders. The expected relation in that row is therefore worked out at run time.
    auto cyl1 = make<cylinder>();
    auto cyl2 = make<cylinder>();
    // As an item of its own this matrix follows one without components, but as a placement it
    // counts the same as that one and as no matrix.
    auto explicit_identity = make<matrix4>(Eigen::Matrix4d::Identity());

    // Many rows set a later field against an earlier one, to show which decides. An edge over (0,
    // 9) precedes one over (1, 0): start 0 < 1 wins although end 9 > 0. One circle precedes two
    // lines, since size 1 < 2 is looked at before the children, where circle (4) would follow line
    // (3). Offset curve (7) against circle (4) is settled by kind, so the lack of a rule for
    // offset curves doesn't matter.
    return {
        {"empty pointers are equal", nullptr, nullptr, relation::equal},
        {"empty pointers first", nullptr, make<point3>(), relation::less},
        {"an item equals itself, even of a kind without a rule", offset, offset, relation::equal},
        {"kinds order by number", make<line>(), make<point3>(1, 2, 3), relation::greater},
        {"kinds without a rule order by kind", offset, make_circle(1.0), relation::greater},
        {"absent components before the origin", make<point3>(), make<point3>(0, 0, 0), relation::less},
        {"points by coordinates", make<point3>(1, 2, 3), make<point3>(1, 2, 4), relation::less},
        {"-0.0 equals 0.0", make<point3>(-0.0, 0, 0), make<point3>(0.0, 0, 0), relation::equal},
        {"NaN equals NaN", make<point3>(qnan, 0, 0), make<point3>(qnan, 0, 0), relation::equal},
        {"NaN after every number", make<point3>(qnan, 0, 0), make<point3>(1e300, 0, 0), relation::greater},
        {"a component-less matrix4 orders before an identity one", make<matrix4>(), explicit_identity, relation::less},
        {"as placements they are equal", order_with(make<line>(), [](line& l) { l.matrix = make<matrix4>(); }),
         order_with(make<line>(), [&](line& l) { l.matrix = explicit_identity; }), relation::equal},
        {"an empty placement is the identity", make<line>(),
         order_with(make<line>(), [&](line& l) { l.matrix = explicit_identity; }), relation::equal},
        {"lines by placement", make<line>(), order_with(make<line>(), [](line& l) { l.matrix = moved(1, 0, 0); }),
         relation::less},
        {"instance, style and identity take no part",
         order_with(make<line>(), [](line& l) { l.instance = some_instance(); }),
         order_with(make<line>(), [](line& l) { l.surface_style = make<style>("s"); }), relation::equal},
        {"circles by radius", make_circle(1.0), make_circle(2.0), relation::less},
        {"equal radii by placement", make_circle(1.0, moved(0, 1, 0)), make_circle(1.0), relation::greater},
        {"a NaN radius after every radius", make_circle(qnan), make_circle(1e300), relation::greater},
        {"NaN radii by placement", make_circle(qnan), make_circle(qnan, moved(1, 0, 0)), relation::less},
        {"ellipses by the second radius", order_with(make<ellipse>(), [](ellipse& e) { e.radius = 2, e.radius2 = 1; }),
         order_with(make<ellipse>(), [](ellipse& e) { e.radius = 2, e.radius2 = 1.5; }), relation::less},
        {"colours are all equal", make<colour>(1, 0, 0), make<colour>(0, 1, 0), relation::equal},
        {"styles are all equal", make<style>("a"), make<style>("b"), relation::equal},
        {"edge orientation false before absent",
         order_with(segment(0, 1), [](edge& e) { e.orientation = false; }), segment(0, 1), relation::less},
        {"absent orientation and sense equal true",
         order_with(segment(0, 1), [](edge& e) { e.orientation = true, e.sense = true; }), segment(0, 1),
         relation::equal},
        {"edge sense before placement", order_with(segment(5, 6), [](edge& e) { e.sense = false; }),
         order_with(segment(0, 1), [](edge& e) { e.matrix = moved(-1, 0, 0); }), relation::less},
        {"edge placement before trims", order_with(segment(0, 1), [](edge& e) { e.matrix = moved(1, 0, 0); }),
         segment(5, 6), relation::greater},
        {"edge trim kinds: point before parameter",
         order_with(make<edge>(), [](edge& e) { e.start = make<point3>(9, 9, 9); }),
         order_with(make<edge>(), [](edge& e) { e.start = 0.0; }), relation::less},
        {"edge trim kinds: nothing first", make<edge>(), order_with(make<edge>(), [](edge& e) { e.end = 1.0; }),
         relation::less},
        {"edge start trim before end trim", segment(0, 9), segment(1, 0), relation::less},
        {"edge trims by coordinates, not objects",
         order_with(make<edge>(), [&](edge& e) { e.start = shared_point; }),
         order_with(make<edge>(), [](edge& e) { e.start = make<point3>(1, 2, 3); }), relation::equal},
        {"edge parameter trims", order_with(make<edge>(), [](edge& e) { e.start = 0.5; }),
         order_with(make<edge>(), [](edge& e) { e.start = qnan; }), relation::less},
        {"edge without basis first", segment(0, 1),
         order_with(segment(0, 1), [](edge& e) { e.basis = make<line>(); }), relation::less},
        {"edge bases compared structurally", order_with(segment(0, 1), [](edge& e) { e.basis = make_circle(2); }),
         order_with(segment(0, 1), [](edge& e) { e.basis = make_circle(1); }), relation::greater},
        {"collections by size first", holding<collection>(make_circle(9.0)),
         holding<collection>(make<line>(), make<line>()), relation::less},
        {"collections child by child", holding<collection>(make_circle(1.0), make_circle(3.0)),
         holding<collection>(make_circle(1.0), make_circle(2.0)), relation::greater},
        {"collections then by placement", holding<collection>(make_circle(1.0)),
         order_with(holding<collection>(make_circle(1.0)), [](collection& c) { c.matrix = moved(0, 0, 1); }),
         relation::less},
        {"empty children first", holding<collection>(std::shared_ptr<geom_item>()),
         holding<collection>(make_circle(1.0)), relation::less},
        {"loops ignore their flags", order_with(holding<loop>(segment(0, 1)), [](loop& l) { l.exterior = false; }),
         order_with(holding<loop>(segment(0, 1)), [](loop& l) { l.closed = true; }), relation::equal},
        {"shells ignore closed", order_with(holding<shell>(), [](shell& s) { s.closed = true; }), holding<shell>(),
         relation::equal},
        {"lofts ignore their axis", order_with(holding<loft>(make_circle(1)), [](loft& l) { l.axis = make<line>(); }),
         holding<loft>(make_circle(1)), relation::equal},
        {"faces over the same surface", order_face_over(basis, shared_loop), order_face_over(basis, holding<loop>(segment(0, 1))),
         relation::equal},
        {"a face without surface first", order_face_over(nullptr, shared_loop), order_face_over(basis, shared_loop),
         relation::less},
        {"face surfaces by kind", order_face_over(make<plane>(), shared_loop), order_face_over(cyl1, shared_loop),
         relation::less},
        {"faces over distinct cylinders differ without throwing", order_face_over(cyl1, shared_loop),
         order_face_over(cyl2, shared_loop), cyl1.get() < cyl2.get() ? relation::less : relation::greater},
        {"faces compare their placement before the surface",
         order_with(order_face_over(nullptr, shared_loop), [](face& f) { f.matrix = moved(1, 0, 0); }),
         order_face_over(basis, shared_loop), relation::greater},
        {"extrusions over the same objects", extrude(basis, up, 2.0), extrude(basis, up, 2.0), relation::equal},
        {"extrusions by depth", extrude(basis, up, 1.0), extrude(basis, up, 2.0), relation::less},
        {"extrusions then by placement",
         order_with(extrude(basis, up, 2.0), [](extrusion& x) { x.matrix = moved(0, 0, 1); }), extrude(basis, up, 2.0),
         relation::greater},
        {"planes by placement", make<plane>(), order_with(make<plane>(), [](plane& p) { p.matrix = moved(0, 0, 1); }),
         relation::less},
    };
}

// Both directions are needed, since one call of less() can't tell equal from greater. Being true
// both ways would break asymmetry and is reported; equal_functor must say true exactly when
// neither direction holds.
relation observed(const item_ptr& a, const item_ptr& b) {
    const bool ab = less(a, b);
    const bool ba = less(b, a);
    EXPECT_FALSE(ab && ba);
    EXPECT_EQ(equal_functor()(a, b), !ab && !ba);
    EXPECT_EQ(less_functor()(a, b), ab);
    return ab ? relation::less : (ba ? relation::greater : relation::equal);
}

} // namespace

TEST(item_order, table_of_cases) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(observed(c.a, c.b), c.expected);
    }
}

TEST(item_order, structurally_equal_extrusions_over_distinct_objects_differ) {
    auto a = extrude(make_circle(1.0), make<direction3>(0, 0, 1), 2.0);
    auto b = extrude(make_circle(1.0), make<direction3>(0, 0, 1), 2.0);
    EXPECT_FALSE(equal_functor()(a, b));
    // Which of the two comes first is left open. With shared objects, as in the table, the same
    // depth and placement give equality.
    EXPECT_NE(observed(a, b), relation::equal);
}

TEST(item_order, kinds_without_a_rule_throw_not_implemented) {
    // Functions instead of finished items, so that each round gets two distinct objects of the
    // same kind; a single object would compare equal to itself before a rule is needed.
    const std::vector<std::function<std::shared_ptr<item>()>> makers{
        [] { return make<offset_curve>(); },   [] { return make<cylinder>(); },
        [] { return make<sphere>(); },         [] { return make<torus>(); },
        [] { return make<bspline_surface>(); }, [] { return make<revolve>(); },
        [] { return make<sweep_along_curve>(); }, [] { return make<node>(); },
        [] { return make<functor_item>(1.0, nullptr, 5, 1); },
        [] { return make<piecewise_function>(0.0, piecewise_function::spans_type{}); },
    };
    for (const auto& m : makers) {
        const auto a = m();
        const auto b = m();
        SCOPED_TRACE(kind_to_string(a->kind()));
        EXPECT_FALSE(less(a, a));
        try {
            less(a, b);
            // Reached when less() returns normally. The try block, unlike EXPECT_THROW, lets the
            // message be checked.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "not implemented");
        }
        // Also when they meet as children of two compared containers.
        auto ca = make<collection>();
        // The cast gives an empty pointer for a kind that isn't a geom_item. Two empty children
        // compare equal, so such a kind would fail the EXPECT_THROW below.
        ca->children.push_back(std::dynamic_pointer_cast<geom_item>(a));
        auto cb = make<collection>();
        cb->children.push_back(std::dynamic_pointer_cast<geom_item>(b));
        EXPECT_THROW(equal_functor()(ca, cb), std::runtime_error);
    }
}

TEST(item_order, bspline_curves_by_their_tuple_then_control_points_then_placement) {
    const auto curve = [](int degree, std::vector<double> knots, std::optional<std::vector<double>> weights,
                          std::vector<double> xs) {
        auto b = make<bspline_curve>();
        b->degree = degree;
        // Has to come before the next line, which moves `knots` away, after which its size can't
        // be relied on. Three knots give the multiplicities 1, 1, 1.
        b->multiplicities = std::vector<int>(knots.size(), 1);
        b->knots = std::move(knots);
        b->weights = std::move(weights);
        for (double x : xs) {
            b->control_points.push_back(make<point3>(x, 0, 0));
        }
        return b;
    };
    // Here too later fields disagree with the deciding one: degree 3 against 2 is greater though
    // its knot list is shorter, and one control point at 5 precedes two at 1 because the count
    // comes first. An empty `{}` for the weights means absent, which differs from a present but
    // empty vector.
    const std::vector<order_case> table{
        {"degree first", curve(3, {0}, {}, {}), curve(2, {0, 1}, {}, {}), relation::greater},
        {"a knot prefix first", curve(2, {0}, {}, {}), curve(2, {0, 1}, std::nullopt, {}), relation::less},
        {"absent weights first", curve(2, {0, 1}, {}, {}), curve(2, {0, 1}, std::vector<double>{}, {}),
         relation::less},
        {"NaN knots equal", curve(2, {qnan}, {}, {1}), curve(2, {qnan}, {}, {1}), relation::equal},
        {"fewer control points first", curve(2, {0}, {}, {5}), curve(2, {0}, {}, {1, 1}), relation::less},
        {"control points in order", curve(2, {0}, {}, {1, 2}), curve(2, {0}, {}, {1, 3}), relation::less},
        {"then the placement", curve(2, {0}, {}, {1}),
         order_with(curve(2, {0}, {}, {1}), [](bspline_curve& b) { b.matrix = moved(1, 0, 0); }), relation::less},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(observed(c.a, c.b), c.expected);
    }
}

namespace {

// A random item from a small pool of values, NaN among them, so that equal and NaN-holding items
// meet often.
class random_items {
public:
    // The same seed repeats the items on one toolchain; another may evaluate function arguments in
    // a different order and so draw differently.
    explicit random_items(unsigned seed) : gen_(seed) {}

    item_ptr next() {
        switch (pick(5)) {
        case 0: {
            auto c = make_circle(number());
            if (pick(2) == 0) {
                c->matrix = moved(number(), 0, 0);
            }
            return c;
        }
        case 1: {
            auto e = make<ellipse>();
            e->radius = number();
            e->radius2 = number();
            return e;
        }
        case 2:
            return edge_();
        case 3: {
            auto l = make<loop>();
            const int n = pick(3);
            for (int i = 0; i < n; ++i) {
                l->children.push_back(edge_());
            }
            return l;
        }
        default:
            // About one point in four has no components, the state that orders before the origin.
            return pick(4) == 0 ? make<point3>() : make<point3>(number(), number(), 0);
        }
    }

private:
    // `n` must be at least 1; the result lies in 0 to `n` - 1.
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(gen_); }

    double number() {
        // -0.0 and 0.0 are both here because they have to count as equal, which a bitwise
        // comparison would miss. The 6 passed to pick() is the length of this array.
        static const double pool[] = {qnan, -1.0, -0.0, 0.0, 1.0, 2.5};
        return pool[pick(6)];
    }

    std::shared_ptr<edge> edge_() {
        auto e = make<edge>();
        if (pick(2) == 0) {
            e->start = make<point3>(number(), 0, 0);
        } else {
            e->start = number();
        }
        e->end = number();
        if (pick(3) == 0) {
            e->orientation = pick(2) == 0;
        }
        if (pick(3) == 0) {
            e->basis = make_circle(number());
        }
        return e;
    }

    std::mt19937 gen_;
};

} // namespace

TEST(item_order, is_a_strict_weak_ordering_with_nan) {
    random_items gen(20261214);
    std::vector<item_ptr> items;
    for (int i = 0; i < 80; ++i) {
        items.push_back(gen.next());
    }
    // std::sort has undefined behaviour if the comparator isn't a strict weak ordering, so what is
    // tested here is also a precondition. The next loop checks neighbours; the pairs and triples
    // after it check the laws directly.
    std::sort(items.begin(), items.end(), less_functor());
    for (std::size_t i = 1; i < items.size(); ++i) {
        EXPECT_FALSE(less(items[i], items[i - 1])) << i;
    }

    // A less() built on plain < for doubles would fail these checks: NaN would be equivalent to
    // both 1.0 and 2.5, yet 1.0 < 2.5.
    const auto equivalent = [](const item_ptr& a, const item_ptr& b) { return !less(a, b) && !less(b, a); };
    for (const auto& a : items) {
        EXPECT_FALSE(less(a, a));
        for (const auto& b : items) {
            EXPECT_EQ(equal_functor()(a, b), equivalent(a, b));
            if (less(a, b)) {
                EXPECT_FALSE(less(b, a));
            }
        }
    }
    // Transitivity of the order and of incomparability, over every triple.
    for (const auto& a : items) {
        for (const auto& b : items) {
            const bool ab = less(a, b);
            const bool eq_ab = equivalent(a, b);
            // Here b precedes a. The same two items are met again with their roles swapped, so
            // nothing is lost by skipping, and part of the 80 * 80 * 80 = 512000 triples is saved.
            if (!ab && !eq_ab) {
                continue;
            }
            for (const auto& c : items) {
                if (ab && less(b, c)) {
                    // ASSERT stops at the first broken triple, since one wrong comparison could
                    // otherwise print a great many failures.
                    ASSERT_TRUE(less(a, c));
                }
                if (eq_ab && equivalent(b, c)) {
                    ASSERT_TRUE(equivalent(a, c));
                }
            }
        }
    }
}
