/*
 * Clones one sample of each listed taxonomy type and checks what the clone keeps, shares or drops.
 * A table pairs each source item with a flag saying whether it is a container and with a callback
 * for the fields particular to its type. The main test applies the expectations common to leaves
 * or to containers, then runs the callback. Sources are first dressed with non-default values, so
 * that a dropped field can be told from a kept one. Two closing tests change a clone and look back
 * at the source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "kestrum/instance_data.h"
#include "kestrum/taxonomy.h"

namespace {

using namespace kestrum::geom::taxonomy;

// Non-zero, so a kept memo differs from the 0 expected in a container's clone.
constexpr std::size_t memo = 0x5eed;

// A live instance handle; the record outlives every test.
const express::base& source_instance() {
    // Both statics are built once, the record first because the handle is made from it. Every
    // dressed item thus refers to the same instance, which the leaf check compares against.
    static const auto record = std::make_shared<kestrum::instance_data>(nullptr, nullptr, 7);
    static const express::base handle(record);
    return handle;
}

// Gives the item everything a clone may keep or drop: a memo, an instance, an orientation, and for
// shape items a style and a placement.
template <typename T>
std::shared_ptr<T> dressed(std::shared_ptr<T> x) {
    x->hash_ = memo;
    x->instance = source_instance();
    // A set false is distinct from an empty optional, so the test can tell a copied orientation
    // from a dropped one.
    x->orientation = false;
    // The branch is compiled only for types derived from geom_item, so items without a style and
    // placement can go through the same helper.
    if constexpr (std::is_base_of_v<geom_item, T>) {
        x->surface_style = make<style>("s");
        x->matrix = make<matrix4>(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 1, 0));
    }
    return x;
}

// The reference cast throws std::bad_cast on a wrong type, so a callback can't read fields of the
// wrong class.
template <typename T>
const T& as(const item& x) {
    return dynamic_cast<const T&>(x);
}

// The value is equal but lives in a block of its own (or both are absent).
template <typename T>
void expect_deep_copy(const eigen_base<T>& source, const eigen_base<T>& copy) {
    // Requires both blocks to be present or both absent, so the dereferences below can't hit a
    // null on one side. A failed assertion leaves only this helper; the caller carries on.
    ASSERT_EQ(source.components_ == nullptr, copy.components_ == nullptr);
    if (source.components_) {
        EXPECT_NE(source.components_.get(), copy.components_.get());
        EXPECT_EQ(*source.components_, *copy.components_);
    }
}

// The child lists must be separate vectors with equal entries. The entries are shared pointers,
// which compare by address, so equality means the very same child objects in the same order.
template <typename C>
void expect_same_children(const item& source, const item& clone) {
    const auto& a = as<C>(source).children;
    const auto& b = as<C>(clone).children;
    EXPECT_NE(&a, &b);
    EXPECT_EQ(a, b);
}

struct clone_case {
    std::string name;
    std::shared_ptr<item> source;
    // Selects the common expectations: true for a new item that carries over only its contents,
    // false for a copy that keeps identity, memo, instance and orientation.
    bool container;
    std::function<void(const item& source, const item& clone)> own_fields;
};

// Builds all sources before any is cloned. Parts are reused between rows, for example the dressed
// extrusion is a row itself and also a child of the collection and the boolean result, so the
// callbacks must leave their sources unchanged.
std::vector<clone_case> clone_cases() {
    auto p = make<point3>(1.0, 2.0, 3.0);
    auto q = make<point3>(4.0, 5.0, 6.0);
    auto c = make<circle>();
    auto e1 = make<edge>();
    auto e2 = make<edge>();
    auto l = make<loop>();
    l->children = {e1, e2};
    auto f = make<face>();
    f->children = {l};
    auto sh = make<shell>();
    sh->children = {f};
    auto pw = make<piecewise_function>(0.0, piecewise_function::spans_type{});

    // The two matrices cover both states of the component block: this one has values and tag 1,
    // the next has no block and tag 0.
    auto tagged_matrix = dressed(make<matrix4>(Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(0, 0, 1)));
    auto bare_matrix = dressed(make<matrix4>());
    auto st = dressed(make<style>("IfcWall"));
    st->diffuse.components() = Eigen::Vector3d(0.9, 0.9, 0.9);
    st->specularity = 0.5;
    st->use_surface = true;
    auto ci = dressed(make<circle>());
    ci->radius = 2.5;
    auto el = dressed(make<ellipse>());
    el->radius = 3.0;
    el->radius2 = 1.5;
    auto bs = dressed(make<bspline_curve>());
    bs->control_points = {p, q};
    bs->multiplicities = {2, 2};
    bs->knots = {0.0, 1.0};
    bs->weights = std::vector<double>{1.0, 2.0};
    bs->degree = 1;
    auto oc = dressed(make<offset_curve>());
    oc->reference = make<direction3>(0.0, 0.0, 1.0);
    oc->offset = -0.25;
    oc->basis = c;
    auto ed = dressed(make<edge>());
    // The start is a point and the end a plain number, so both kinds of edge end go through the
    // clone.
    ed->start = p;
    ed->end = 1.5;
    ed->basis = c;
    ed->sense = false;
    ed->segments = 12;
    auto ex = dressed(make<extrusion>());
    ex->basis = f;
    ex->direction = make<direction3>(0.0, 0.0, 1.0);
    ex->depth = 3.0;
    auto sw = dressed(make<sweep_along_curve>());
    sw->basis = f;
    sw->extra1 = c;
    sw->curve = l;
    sw->extra2 = e1;
    // The arguments are read back in the callback as length, span, family and shape.
    auto fi = dressed(make<functor_item>(7.0, nullptr, 5, 2));
    auto pf = dressed(make<piecewise_function>(10.0, piecewise_function::spans_type{fi}));
    // The two parts are different objects, so a clone that swapped horizontal and vertical would
    // fail.
    auto gf = dressed(make<gradient_function>(pw, pf));

    auto lp = dressed(make<loop>());
    lp->children = {e1, e2};
    lp->exterior = true;
    lp->closed = false;
    // The explicit conversion to the base pointer type matches what the cache holds; the clone
    // must refer to this same function object.
    lp->function_item_cache = std::shared_ptr<function_item>(pf);
    lp->vertex_tags = std::vector<std::string>{"a", "b"};
    auto fa = dressed(make<face>());
    fa->children = {l};
    fa->basis = make<plane>();
    auto she = dressed(make<shell>());
    she->children = {f};
    she->closed = true;
    auto so = dressed(make<solid>());
    so->children = {sh};
    auto lo = dressed(make<loft>());
    // A face and a loop together show that a loft's child list can mix item types.
    lo->children = {f, l};
    lo->axis = ed;
    auto co = dressed(make<collection>());
    co->children = {ex, lp};
    auto br = dressed(make<boolean_result>());
    br->children = {so, ex};

    // For rows whose type has no further fields to check beyond the common ones.
    const auto nothing = [](const item&, const item&) {};
    // The callbacks run after this function has returned, so they capture nothing and compare
    // against the source they are passed or against literals repeated from above.
    return {
        {"matrix4 built by init", tagged_matrix, false,
         [](const item& s, const item& c) {
             expect_deep_copy(as<matrix4>(s), as<matrix4>(c));
             EXPECT_EQ(as<matrix4>(c).tag, 1);
         }},
        {"matrix4 without components", bare_matrix, false,
         [](const item& s, const item& c) {
             expect_deep_copy(as<matrix4>(s), as<matrix4>(c));
             EXPECT_EQ(as<matrix4>(c).tag, 0);
         }},
        {"point3", dressed(make<point3>(1.0, 2.0, 3.0)), false,
         [](const item& s, const item& c) { expect_deep_copy(as<point3>(s), as<point3>(c)); }},
        {"direction3", dressed(make<direction3>(0.0, 1.0, 0.0)), false,
         [](const item& s, const item& c) { expect_deep_copy(as<direction3>(s), as<direction3>(c)); }},
        {"colour", dressed(make<colour>(0.1, 0.2, 0.3)), false,
         [](const item& s, const item& c) { expect_deep_copy(as<colour>(s), as<colour>(c)); }},
        {"style", st, false,
         [](const item& s, const item& c) {
             const auto& a = as<style>(s);
             const auto& b = as<style>(c);
             EXPECT_EQ(b.name, "IfcWall");
             // The three colours are members held by value, so the style's clone has to copy each
             // one: the identity stays, while the component block must be a new one. Visiting them
             // through member pointers applies the same check to all three.
             for (auto member : {&style::diffuse, &style::surface, &style::specular}) {
                 EXPECT_EQ((b.*member).identity, (a.*member).identity);
                 expect_deep_copy(a.*member, b.*member);
             }
             EXPECT_EQ(b.specularity, 0.5);
             // Transparency was left unset above and is NaN by default. NaN is unequal even to
             // itself, so an equality check could not pass.
             EXPECT_TRUE(std::isnan(b.transparency));
             EXPECT_TRUE(b.use_surface);
         }},
        {"line", dressed(make<line>()), false, nothing},
        {"circle", ci, false, [](const item&, const item& c) { EXPECT_EQ(as<circle>(c).radius, 2.5); }},
        {"ellipse", el, false,
         [](const item&, const item& c) {
             EXPECT_EQ(as<ellipse>(c).radius, 3.0);
             EXPECT_EQ(as<ellipse>(c).radius2, 1.5);
         }},
        {"bspline_curve", bs, false,
         [](const item& s, const item& c) {
             const auto& a = as<bspline_curve>(s);
             const auto& b = as<bspline_curve>(c);
             // Control points compare as pointers: the clone has its own list but refers to the
             // same points. The knots, multiplicities and weights compare by value.
             EXPECT_EQ(b.control_points, a.control_points);
             EXPECT_EQ(b.multiplicities, a.multiplicities);
             EXPECT_EQ(b.knots, a.knots);
             EXPECT_EQ(b.weights, a.weights);
             EXPECT_EQ(b.degree, 1);
         }},
        {"offset_curve", oc, false,
         [](const item& s, const item& c) {
             EXPECT_EQ(as<offset_curve>(c).reference, as<offset_curve>(s).reference);
             EXPECT_EQ(as<offset_curve>(c).offset, -0.25);
             EXPECT_EQ(as<offset_curve>(c).basis, as<offset_curve>(s).basis);
         }},
        {"edge", ed, false,
         [](const item& s, const item& c) {
             const auto& a = as<edge>(s);
             const auto& b = as<edge>(c);
             // Compares point addresses, so the start point is shared rather than duplicated; the
             // end, a number, is compared by value.
             EXPECT_EQ(std::get<std::shared_ptr<point3>>(b.start), std::get<std::shared_ptr<point3>>(a.start));
             EXPECT_EQ(std::get<double>(b.end), 1.5);
             EXPECT_EQ(b.basis, a.basis);
             EXPECT_EQ(b.sense, std::optional<bool>(false));
             EXPECT_EQ(b.segments, 12);
         }},
        {"extrusion", ex, false,
         [](const item& s, const item& c) {
             EXPECT_EQ(as<extrusion>(c).basis, as<extrusion>(s).basis);
             EXPECT_EQ(as<extrusion>(c).direction, as<extrusion>(s).direction);
             EXPECT_EQ(as<extrusion>(c).depth, 3.0);
         }},
        {"sweep_along_curve", sw, false,
         [](const item& s, const item& c) {
             const auto& a = as<sweep_along_curve>(s);
             const auto& b = as<sweep_along_curve>(c);
             EXPECT_EQ(b.basis, a.basis);
             EXPECT_EQ(b.extra1, a.extra1);
             EXPECT_EQ(b.curve, a.curve);
             EXPECT_EQ(b.extra2, a.extra2);
         }},
        {"plane", dressed(make<plane>()), false, nothing},
        {"node", dressed(make<node>()), false, nothing},
        {"functor_item", fi, false,
         [](const item& s, const item& c) {
             const auto& a = as<functor_item>(s);
             const auto& b = as<functor_item>(c);
             EXPECT_EQ(b.length, 7.0);
             EXPECT_EQ(b.span, a.span);
             EXPECT_EQ(b.family, 5);
             EXPECT_EQ(b.shape, 2);
         }},
        {"piecewise_function", pf, false,
         [](const item& s, const item& c) {
             EXPECT_EQ(as<piecewise_function>(c).start_, 10.0);
             EXPECT_EQ(as<piecewise_function>(c).spans(), as<piecewise_function>(s).spans());
         }},
        {"gradient_function", gf, false,
         [](const item& s, const item& c) {
             EXPECT_EQ(as<gradient_function>(c).get_horizontal(), as<gradient_function>(s).get_horizontal());
             EXPECT_EQ(as<gradient_function>(c).get_vertical(), as<gradient_function>(s).get_vertical());
         }},
        {"loop", lp, true,
         [](const item& s, const item& c) {
             expect_same_children<loop>(s, c);
             const auto& a = as<loop>(s);
             const auto& b = as<loop>(c);
             EXPECT_EQ(b.exterior, std::optional<bool>(true));
             EXPECT_EQ(b.closed, std::optional<bool>(false));
             // Stops the callback before an empty optional is dereferenced.
             ASSERT_TRUE(b.function_item_cache.has_value());
             EXPECT_EQ(*b.function_item_cache, *a.function_item_cache);
             ASSERT_TRUE(b.vertex_tags.has_value());
             EXPECT_EQ(*b.vertex_tags, *a.vertex_tags);
             // Equal text at a different address: unlike the cached function, the tags are copied.
             EXPECT_NE(&*b.vertex_tags, &*a.vertex_tags);
         }},
        {"face", fa, true,
         [](const item& s, const item& c) {
             expect_same_children<face>(s, c);
             EXPECT_EQ(as<face>(c).basis, as<face>(s).basis);
         }},
        {"shell", she, true,
         [](const item& s, const item& c) {
             expect_same_children<shell>(s, c);
             EXPECT_EQ(as<shell>(c).closed, std::optional<bool>(true));
         }},
        {"solid", so, true, expect_same_children<solid>},
        {"loft", lo, true,
         [](const item& s, const item& c) {
             expect_same_children<loft>(s, c);
             EXPECT_EQ(as<loft>(c).axis, as<loft>(s).axis);
         }},
        {"collection", co, true, expect_same_children<collection>},
        {"boolean_result", br, true, expect_same_children<boolean_result>},
    };
}

} // namespace

TEST(clone, leaves_copy_themselves_and_containers_make_a_new_container_over_the_same_children) {
    for (const auto& row : clone_cases()) {
        SCOPED_TRACE(row.name);
        const item& source = *row.source;
        // Read immediately before cloning, since a container's clone is expected to take exactly
        // this number. Creating another item in between would shift it.
        const std::uint32_t next = item::counter_.load();
        // The raw pointer from clone_ is owned here at once, so the clone is freed even when an
        // assertion ends the test early.
        const std::unique_ptr<item> clone(source.clone_());
        const item& copy = *clone;
        // On references to polymorphic objects typeid gives the dynamic type, so a clone cut down
        // to a base class fails here. Ending the test also shields the casts in the callbacks.
        ASSERT_EQ(typeid(copy), typeid(source));
        const auto* source_geom = dynamic_cast<const geom_item*>(&source);
        const auto* clone_geom = dynamic_cast<const geom_item*>(clone.get());
        if (row.container) {
            // A container's clone is a new item: it takes a fresh identity, and its memo,
            // instance, orientation, style and placement are all back to empty, although the
            // source had each of them set.
            EXPECT_EQ(clone->identity, next);
            EXPECT_EQ(clone->hash_, 0u);
            EXPECT_TRUE(clone->instance.expired());
            EXPECT_FALSE(clone->orientation.has_value());
            // Guards the dereferences below, and requires every container to be a geom_item.
            ASSERT_NE(clone_geom, nullptr);
            EXPECT_EQ(clone_geom->surface_style, nullptr);
            EXPECT_EQ(clone_geom->matrix, nullptr);
        } else {
            // A leaf's clone repeats the source's identity instead of drawing a new one, so
            // identity alone can't tell the two apart.
            EXPECT_EQ(clone->identity, source.identity);
            EXPECT_EQ(clone->hash_, memo);
            EXPECT_TRUE(std::equal_to<express::base>()(clone->instance, source_instance()));
            EXPECT_EQ(clone->orientation, std::optional<bool>(false));
            // Leaves that aren't geom_items have no style or placement to compare. The type check
            // above ensures that clone_geom is non-null whenever source_geom is.
            if (source_geom != nullptr) {
                // Style and placement are shared by pointer, so changing either object through the
                // clone would also change the source.
                EXPECT_EQ(clone_geom->surface_style, source_geom->surface_style);
                EXPECT_EQ(clone_geom->matrix, source_geom->matrix);
            }
        }
        row.own_fields(source, *clone);
    }
}

TEST(clone, a_cloned_point_has_coordinates_of_its_own) {
    const auto p = make<point3>(1.0, 2.0, 3.0);
    const std::unique_ptr<item> clone(p->clone_());
    // Writes through the clone's mutable accessor; the source must still read (1,2,3), which would
    // fail if both used one component block.
    dynamic_cast<point3&>(*clone).components() = Eigen::Vector3d(7, 8, 9);
    EXPECT_EQ(p->ccomponents(), Eigen::Vector3d(1, 2, 3));
}

TEST(clone, a_cloned_loop_has_vertex_tags_of_its_own) {
    const auto l = make<loop>();
    l->vertex_tags = std::vector<std::string>{"a", "b"};
    const std::unique_ptr<item> clone(l->clone_());
    // Grows only the clone's list to three tags, leaving the source with its two.
    dynamic_cast<loop&>(*clone).vertex_tags->push_back("c");
    EXPECT_EQ(l->vertex_tags->size(), 2u);
}
