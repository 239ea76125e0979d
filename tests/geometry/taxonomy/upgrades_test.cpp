/*
 * Pins how topology items are raised to larger ones: a curve to an edge, loop or face, an edge to
 * a loop, a loop to a face, and a loop to a piecewise function with one span per edge. An upgrade
 * function gives an empty result for input it cannot raise; dcast applies upgrades and gives an
 * empty pointer on failure, while cast throws. The span tests sample each span at both ends and
 * compare the positions with points worked out separately from the edge trims. The log checks
 * share the root logger's buffer, which has to be emptied before the lines of interest are
 * produced.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/taxonomy.h"

using namespace kestrum::geom::taxonomy;
using Eigen::Vector3d;

namespace {

const express::base& instance_a() {
    // Static, so the record stays owned for the whole run. The tests read expired() on an item's
    // instance to mean that it has none, which must not come about through the record being
    // destroyed.
    static const auto record = std::make_shared<kestrum::instance_data>(nullptr, nullptr, 1);
    static const express::base handle(record);
    return handle;
}

// A second record, distinct from instance_a, which lets a test tell whether a result took its
// instance from the loop or from the curve inside it.
const express::base& instance_b() {
    static const auto record = std::make_shared<kestrum::instance_data>(nullptr, nullptr, 2);
    static const express::base handle(record);
    return handle;
}

bool upgrades_same(const express::base& a, const express::base& b) { return std::equal_to<express::base>()(a, b); }

template <typename T>
std::shared_ptr<T> from(const express::base& instance) {
    auto x = make<T>();
    x->instance = instance;
    return x;
}

// Without a placement the circle's matrix stays empty, which the point helpers below read as the
// identity.
std::shared_ptr<circle> upgrades_make_circle(double radius, std::shared_ptr<matrix4> placement = {}) {
    auto c = from<circle>(instance_a());
    c->radius = radius;
    c->matrix = std::move(placement);
    return c;
}

// A trim is a variant: nothing at index 0, a point, or a parameter. For an arc the parameter is an
// angle in radians.
std::shared_ptr<edge> upgrades_arc(std::shared_ptr<circle> c, trim start, trim end) {
    auto e = make<edge>();
    e->basis = std::move(c);
    e->start = std::move(start);
    e->end = std::move(end);
    return e;
}

std::shared_ptr<edge> upgrades_straight(const Vector3d& a, const Vector3d& b) {
    auto e = make<edge>();
    e->start = make<point3>(a);
    e->end = make<point3>(b);
    return e;
}

template <typename... Edges>
std::shared_ptr<loop> loop_of(Edges... edges) {
    auto l = make<loop>();
    (l->children.push_back(edges), ...);
    return l;
}

// Exact comparison, and false for a point or an absent trim, so it checks the kind of trim as well
// as its value.
bool is_trim(const trim& t, double parameter) {
    const auto* p = std::get_if<double>(&t);
    return p && *p == parameter;
}

// The lines of the root logger since the last call; the root logger keeps them in its buffer.
std::string take_root_log() {
    auto& log = kestrum::logger::root();
    log.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
    std::string text = log.get_log();
    // Clearing after the read is what limits the next call to newer lines.
    log.clear();
    return text;
}

} // namespace

TEST(topology_upgrades, table_of_upgrades) {
    // curve_to_edge: the four curves, with the curve's instance; circles and ellipses trimmed to the full turn.
    for (const std::shared_ptr<item>& curve :
         {std::shared_ptr<item>(upgrades_make_circle(1.0)), std::shared_ptr<item>(from<ellipse>(instance_a())),
          std::shared_ptr<item>(from<line>(instance_a())), std::shared_ptr<item>(from<bspline_curve>(instance_a()))}) {
        SCOPED_TRACE(kind_to_string(curve->kind()));
        // Circles and ellipses have a natural full range and get the trims 0 and 2π. Lines and
        // B-spline curves have none here, so their trims stay at index 0.
        const bool closed = curve->kind() == kinds::circle || curve->kind() == kinds::ellipse;
        const auto e = curve_to_edge_upgrade_impl(curve);
        ASSERT_TRUE(e);
        EXPECT_EQ((*e)->basis, curve);
        EXPECT_TRUE(upgrades_same((*e)->instance, instance_a()));
        // sense is an optional, so this asserts that it is unset; a stored false would fail. The
        // checks on exterior and on the face's orientation below work the same way.
        EXPECT_FALSE((*e)->sense);
        EXPECT_TRUE(closed ? is_trim((*e)->start, 0.0) : (*e)->start.index() == 0);
        EXPECT_TRUE(closed ? is_trim((*e)->end, 6.283185307179586) : (*e)->end.index() == 0);
        // An upgrade-aware cast to an edge always gives an edge for these four.
        const auto cast_edge = dcast<edge>(curve);
        ASSERT_TRUE(cast_edge);
        EXPECT_EQ(cast_edge->basis, curve);

        // The direct route to a loop drops the curve's instance: neither the loop nor its edge has
        // one.
        const auto l = curve_to_loop_upgrade_impl(curve);
        ASSERT_TRUE(l);
        ASSERT_EQ((*l)->children.size(), 1u);
        EXPECT_EQ((*l)->children[0]->basis, curve);
        EXPECT_TRUE((*l)->instance.expired());
        EXPECT_TRUE((*l)->children[0]->instance.expired());

        // Given a curve, this route goes through an edge first, and that edge keeps the curve's
        // instance while the loop has none. It is the one visible difference from
        // curve_to_loop_upgrade_impl.
        const auto via_edge = edge_to_loop_upgrade_impl(curve);
        ASSERT_TRUE(via_edge);
        EXPECT_TRUE(upgrades_same((*via_edge)->children[0]->instance, instance_a()));
        EXPECT_TRUE((*via_edge)->instance.expired());

        const auto f = curve_to_face_upgrade_impl(curve);
        ASSERT_TRUE(f);
        ASSERT_EQ((*f)->children.size(), 1u);
        EXPECT_FALSE((*f)->children[0]->exterior);
        EXPECT_EQ((*f)->children[0]->children[0]->basis, curve);
        EXPECT_TRUE((*f)->instance.expired());
    }

    // Inputs of other classes, and empty pointers, give nothing.
    const std::shared_ptr<item> e = upgrades_straight(Vector3d::Zero(), Vector3d::UnitX());
    const std::shared_ptr<item> l = loop_of(upgrades_straight(Vector3d::Zero(), Vector3d::UnitX()));
    const std::shared_ptr<item> f = make<face>();
    const std::shared_ptr<item> offset = make<offset_curve>();
    // The edge and the loop are refused too: these three functions accept curves and do not pass
    // through something already raised.
    for (const auto& i : {e, l, offset, std::shared_ptr<item>()}) {
        EXPECT_FALSE(curve_to_edge_upgrade_impl(i));
        EXPECT_FALSE(curve_to_loop_upgrade_impl(i));
        EXPECT_FALSE(curve_to_face_upgrade_impl(i));
    }
    // The edge is left out of this list because it is valid input here; the loop is refused
    // although it is already the target type.
    for (const auto& i : {l, f, offset, std::shared_ptr<item>()}) {
        EXPECT_FALSE(edge_to_loop_upgrade_impl(i));
    }
    for (const auto& i : {f, offset, std::shared_ptr<item>()}) {
        EXPECT_FALSE(loop_to_face_upgrade_impl(i));
        EXPECT_FALSE(loop_to_function_item_upgrade_impl(i));
    }

    // An edge becomes the only child of a new loop, shared, not copied.
    const auto around_edge = edge_to_loop_upgrade_impl(e);
    ASSERT_TRUE(around_edge);
    EXPECT_EQ((*around_edge)->children[0], e);
}

TEST(topology_upgrades, loop_to_face_moves_the_placement_to_the_face) {
    // The loop gets a value in every field whose fate is checked, so a dropped or misplaced field
    // shows up.
    auto l = loop_of(upgrades_straight(Vector3d::Zero(), Vector3d::UnitX()), upgrades_straight(Vector3d::UnitX(), Vector3d::Zero()));
    l->instance = instance_b();
    l->matrix = make<matrix4>(Vector3d(1, 2, 3), Vector3d::UnitZ());
    l->surface_style = make<style>("s");
    l->orientation = false;
    l->vertex_tags = std::vector<std::string>{"a", "b"};
    const auto placement = l->matrix;
    const auto identity = l->identity;

    const auto f = loop_to_face_upgrade_impl(l);
    ASSERT_TRUE(f);
    EXPECT_TRUE(upgrades_same((*f)->instance, instance_b()));
    // The face takes the very same matrix object, and the copied loop below must then have none,
    // or the placement would apply twice.
    EXPECT_EQ((*f)->matrix, placement);
    EXPECT_EQ((*f)->surface_style, l->surface_style);
    // The loop's orientation of false stays on the copied loop and is not passed to the face,
    // whose own orientation remains unset.
    EXPECT_FALSE((*f)->orientation);
    EXPECT_FALSE((*f)->basis);
    ASSERT_EQ((*f)->children.size(), 1u);

    const auto& copy = (*f)->children[0];
    // The child is a new loop with its own identity, but its edges are the same objects, so
    // changing an edge through either loop affects both.
    EXPECT_NE(copy, l);
    EXPECT_NE(copy->identity, identity);
    EXPECT_EQ(copy->children, l->children);
    EXPECT_FALSE(copy->matrix);
    // The copy is marked as the outer boundary; the loop passed in keeps its exterior unset.
    EXPECT_EQ(copy->exterior, true);
    EXPECT_TRUE(upgrades_same(copy->instance, instance_b()));
    EXPECT_EQ(copy->surface_style, l->surface_style);
    EXPECT_EQ(copy->orientation, false);
    EXPECT_EQ(copy->vertex_tags, l->vertex_tags);

    // The loop given is unchanged.
    EXPECT_EQ(l->matrix, placement);
    EXPECT_FALSE(l->exterior);
    EXPECT_EQ(l->identity, identity);

    // The cast to a face: a face stays itself, a loop is raised.
    const std::shared_ptr<item> existing = make<face>();
    EXPECT_EQ(dcast<face>(existing), existing);
    EXPECT_TRUE(dcast<face>(l));
    EXPECT_FALSE(dcast<face>(make<point3>()));
}

TEST(topology_upgrades, casts) {
    const std::shared_ptr<item> s = make<style>("s");
    const std::shared_ptr<item> c = upgrades_make_circle(1.0);
    const std::shared_ptr<item> m = make<matrix4>();
    const std::shared_ptr<item> l = loop_of();
    const auto p = make<piecewise_function>(0.0, piecewise_function::spans_type{});

    EXPECT_EQ(cast<style>(s), s);
    // A circle counts as a geom_item and a matrix4 does not, which is why the latter appears in
    // the failing table.
    EXPECT_EQ(cast<geom_item>(c), c);
    for (const auto& [name, call] : std::vector<std::pair<std::string, std::function<void()>>>{
             {"style of a circle", [&] { cast<style>(c); }},
             {"style of nothing", [] { cast<style>(nullptr); }},
             {"geom_item of a matrix4", [&] { cast<geom_item>(m); }},
             {"geom_item of nothing", [] { cast<geom_item>(nullptr); }},
         }) {
        SCOPED_TRACE(name);
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unexpected topology");
        }
    }

    EXPECT_EQ(dcast<circle>(c), c);
    // A failed dcast gives an empty pointer where cast throws, and null input is accepted.
    EXPECT_FALSE(dcast<ellipse>(c));
    EXPECT_FALSE(dcast<line>(nullptr));
    EXPECT_EQ(dcast<piecewise_function>(p), p);
    EXPECT_FALSE(dcast<piecewise_function>(c));
    EXPECT_EQ(dcast<geom_item>(c), c);
    EXPECT_FALSE(dcast<geom_item>(m));
    EXPECT_EQ(dcast<loop>(l), l);
    // Upgrades go one way: a loop is not lowered to an edge, nor a face to a loop.
    EXPECT_FALSE(dcast<edge>(l));
    EXPECT_FALSE(dcast<edge>(nullptr));
    EXPECT_FALSE(dcast<loop>(make<face>()));
}

namespace {

struct span_check {
    double length;
    Vector3d start;
    Vector3d end;
};

// Each span's origin at 0 and at its length.
std::vector<span_check> spans_of(const std::shared_ptr<function_item>& f) {
    const auto p = std::dynamic_pointer_cast<piecewise_function>(f);
    EXPECT_TRUE(p);
    std::vector<span_check> result;
    for (const auto& s : p->spans()) {
        const auto functor = std::dynamic_pointer_cast<const functor_item>(s);
        EXPECT_TRUE(functor);
        // A span maps a distance along it to a 4x4 frame, whose fourth column holds the origin.
        result.push_back({functor->length, (*functor->span)(0.0).col(3).head<3>(),
                          (*functor->span)(functor->length).col(3).head<3>()});
    }
    return result;
}

// Where an edge ends: its end point, or the point of its circle at its end parameter.
Vector3d end_point(const edge& e) {
    if (const auto* p = std::get_if<std::shared_ptr<point3>>(&e.end)) {
        return (*p)->ccomponents();
    }
    // Reached when the end is not a point, so the edge must then lie on a circle and have a
    // parameter as its end; std::get throws for an absent trim.
    const auto c = std::dynamic_pointer_cast<circle>(e.basis);
    const double angle = std::get<double>(e.end);
    const Eigen::Matrix4d placement = c->matrix ? c->matrix->ccomponents() : Eigen::Matrix4d::Identity();
    // The point is computed in the circle's own plane with w = 1, so that the placement's
    // translation takes effect.
    return (placement * Eigen::Vector4d(c->radius * std::cos(angle), c->radius * std::sin(angle), 0, 1)).head<3>();
}

// A circle of radius 2 tilted about x and moved, and a point on it at an angle.
std::shared_ptr<matrix4> tilted() {
    // The z axis is (0, 0, 1) turned by 0.4 radians about x. The x axis stays (1, 0, 0), so angles
    // on the circle are still measured from x.
    return make<matrix4>(Vector3d(5, -1, 2), Vector3d(0, -std::sin(0.4), std::cos(0.4)));
}

// The same mapping from angle to point as in end_point, so a point trim and a parameter trim for
// one angle describe the same place.
std::shared_ptr<point3> on(const std::shared_ptr<circle>& c, double angle) {
    const Eigen::Matrix4d m = c->matrix ? c->matrix->ccomponents() : Eigen::Matrix4d::Identity();
    return make<point3>(
        Vector3d((m * Eigen::Vector4d(c->radius * std::cos(angle), c->radius * std::sin(angle), 0, 1)).head<3>()));
}

} // namespace

TEST(loop_to_function_item, spans_end_at_their_end_trims_and_where_the_next_begins) {
    struct loop_case {
        std::string name;
        std::shared_ptr<loop> l;
        std::vector<double> lengths;
    };
    std::vector<loop_case> table;
    const auto box = kestrum::geom::create_box(1, 2, 3);
    for (const auto& f : box->children[0]->children) {
        // No lengths are given for the box faces, so the size check is skipped and just the end
        // points and joints are compared.
        table.push_back({"box face", f->children[0], {}});
    }
    const auto placed = upgrades_make_circle(2.0, tilted());
    // Radius 2 over 1.5 radians gives a length of 3. The trims are points, so the angles must be
    // recovered through the tilted placement.
    table.push_back({"placed circle, point trims", loop_of(upgrades_arc(placed, on(placed, 0.5), on(placed, 2.0))), {3.0}});
    // A falling parameter runs the arc backwards; the length is still positive, 2 * 1.5 = 3.
    table.push_back({"parameter trims 1.5 to 0", loop_of(upgrades_arc(placed, 1.5, 0.0)), {3.0}});
    // The arc covers the plain difference of the angles, 6 radians, so its length is 2 * 6 = 12.
    // The short way across π would be 2 * (2π - 6), about 0.57.
    table.push_back({"point trims at 3 and -3", loop_of(upgrades_arc(placed, on(placed, 3.0), on(placed, -3.0))), {12.0}});
    table.push_back({"point trims at -3 and 3", loop_of(upgrades_arc(placed, on(placed, -3.0), on(placed, 3.0))), {12.0}});
    const auto unit = upgrades_make_circle(1.0);
    // Each edge begins where the one before it ends, so the joints can be checked. The last arc
    // falls from 0.25 to -0.5 on radius 1, a length of 0.75.
    table.push_back({"arc, segment, arc",
                     loop_of(upgrades_arc(placed, 0.0, 1.0), upgrades_straight(on(placed, 1.0)->ccomponents(), on(unit, 0.25)->ccomponents()),
                             upgrades_arc(unit, 0.25, -0.5)),
                     {2.0, (on(unit, 0.25)->ccomponents() - on(placed, 1.0)->ccomponents()).norm(), 0.75}});

    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        const auto f = loop_to_function_item_upgrade_impl(c.l);
        ASSERT_TRUE(f);
        const auto spans = spans_of(*f);
        ASSERT_EQ(spans.size(), c.l->children.size());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            SCOPED_TRACE(i);
            if (!c.lengths.empty()) {
                EXPECT_NEAR(spans[i].length, c.lengths[i], 1e-9);
            }
            EXPECT_LT((spans[i].end - end_point(*c.l->children[i])).norm(), 1e-9);
            // Joints are checked between neighbours within the list; the last span is not compared
            // with the first, since most of these loops are open.
            if (i + 1 < spans.size()) {
                EXPECT_LT((spans[i].end - spans[i + 1].start).norm(), 1e-9);
            }
        }
    }
}

TEST(loop_to_function_item, spans_and_cache) {
    auto circ = upgrades_make_circle(2.0);
    // A quarter turn on radius 2 ends at (0, 2, 0) while the segment starts at the origin, so the
    // spans are built although the edges do not meet. The lengths are 2 * π/2 = π and, for the
    // 3-4-5 segment, 5.
    auto l = loop_of(upgrades_arc(circ, 0.0, std::numbers::pi / 2), upgrades_straight(Vector3d(0, 0, 0), Vector3d(3, 4, 0)));
    l->instance = instance_b();

    const auto result = loop_to_function_item_upgrade_impl(l);
    ASSERT_TRUE(result);
    const auto p = std::dynamic_pointer_cast<piecewise_function>(*result);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->start(), 0.0);
    EXPECT_TRUE(p->instance.expired());
    ASSERT_EQ(p->spans().size(), 2u);

    const auto a = std::dynamic_pointer_cast<const functor_item>(p->spans()[0]);
    const auto s = std::dynamic_pointer_cast<const functor_item>(p->spans()[1]);
    EXPECT_NEAR(a->length, std::numbers::pi, 1e-12);
    EXPECT_EQ(a->family, 5);
    EXPECT_EQ(a->shape, 2);
    // The spans carry the loop's instance, not instance_a from the circle, and the piecewise
    // function itself has none.
    EXPECT_TRUE(upgrades_same(a->instance, instance_b()));
    EXPECT_EQ(s->length, 5.0);
    EXPECT_EQ(s->family, 5);
    EXPECT_EQ(s->shape, 1);
    EXPECT_TRUE(upgrades_same(s->instance, instance_b()));
    // The straight span's frame runs along (0.6, 0.8, 0).
    EXPECT_LT(((*s->span)(1.0).col(0).head<3>() - Vector3d(0.6, 0.8, 0)).norm(), 1e-12);

    // Cached: a second call returns the very object.
    ASSERT_TRUE(l->function_item_cache);
    EXPECT_EQ(*l->function_item_cache, *result);
    // The cache sits on the loop passed in, so the conversion changes its argument even though it
    // returns a separate object.
    EXPECT_EQ(*loop_to_function_item_upgrade_impl(l), *result);

    // An empty loop: a piecewise function without spans.
    const auto empty = loop_to_function_item_upgrade_impl(loop_of());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::dynamic_pointer_cast<piecewise_function>(*empty)->is_empty());

    // A degenerate segment: length 0, no error.
    const auto degenerate = loop_to_function_item_upgrade_impl(loop_of(upgrades_straight(Vector3d(1, 1, 1), Vector3d(1, 1, 1))));
    ASSERT_TRUE(degenerate);
    // spans_of evaluates this span at 0 and again at its length, also 0, so a zero-length span
    // must still be callable.
    EXPECT_EQ(spans_of(*degenerate)[0].length, 0.0);
}

TEST(loop_to_function_item, unsupported_edges) {
    // Throws away lines left by earlier tests in the same process; the matches below cover the
    // whole text.
    take_root_log();
    // Accepts any text in a bracketed field, so the expected line does not depend on what that
    // field holds.
    const std::string when = R"(\[[^\]]+\] )";

    // A straight edge trimmed by parameters: an error, nothing built, the cache left unset.
    auto by_parameters = make<edge>();
    by_parameters->start = 0.0;
    by_parameters->end = 1.0;
    // The first edge is fine on its own; one unsupported edge makes the whole conversion come back
    // empty.
    auto bad = loop_of(upgrades_straight(Vector3d::Zero(), Vector3d::UnitX()), by_parameters);
    EXPECT_FALSE(loop_to_function_item_upgrade_impl(bad));
    EXPECT_FALSE(bad->function_item_cache);
    EXPECT_TRUE(std::regex_match(take_root_log(), std::regex(R"(\[error\] \[UNS021\] )" + when +
                                                             "Basis curve not supported\n")));

    // An edge over an ellipse trimmed by points: a warning and a straight span between the points.
    auto over_ellipse = upgrades_straight(Vector3d(1, 0, 0), Vector3d(0, 2, 0));
    over_ellipse->basis = make<ellipse>();
    const auto f = loop_to_function_item_upgrade_impl(loop_of(over_ellipse));
    ASSERT_TRUE(f);
    EXPECT_NEAR(spans_of(*f)[0].length, std::sqrt(5.0), 1e-12);
    EXPECT_TRUE(std::regex_match(take_root_log(),
                                 std::regex(R"(\[warning\] \[UNS020\] )" + when +
                                            "Basis curve not supported - edge is treated as a straight line edge\n")));

    // An edge over a line trimmed by points is an ordinary straight span.
    auto over_line = upgrades_straight(Vector3d(1, 0, 0), Vector3d(0, 2, 0));
    over_line->basis = make<line>();
    EXPECT_TRUE(loop_to_function_item_upgrade_impl(loop_of(over_line)));
    EXPECT_EQ(take_root_log(), "");

    // An arc with an untrimmed end: empty, silently.
    EXPECT_FALSE(loop_to_function_item_upgrade_impl(loop_of(upgrades_arc(upgrades_make_circle(1.0), 0.0, trim()))));
    EXPECT_EQ(take_root_log(), "");

    // A curve or an edge is first raised to a loop; a full circle is one span of the whole turn.
    const auto whole = loop_to_function_item_upgrade_impl(upgrades_make_circle(1.0));
    ASSERT_TRUE(whole);
    EXPECT_NEAR(spans_of(*whole)[0].length, 2 * std::numbers::pi, 1e-12);
}
