// Raising curves, edges and loops to higher topology levels, and the casts that do it on demand.

#include <memory>
#include <numbers>
#include <optional>
#include <stdexcept>

#include "kestrum/taxonomy.h"
#include "kestrum/taxonomy/casts.h"
#include "kestrum/taxonomy/upgrades.h"
#include "taxonomy/unexpected_topology.h"

namespace kestrum::geom::taxonomy {

namespace {

// A new untrimmed edge over one of the four curves a kernel may want as an edge; circles and
// ellipses are closed, so they are trimmed to the full turn.
std::shared_ptr<edge> edge_over(const std::shared_ptr<item>& i) {
    // Anything but these four classes yields null, which the callers turn into an empty optional;
    // an item that is already an edge is among those refused.
    const auto c = dcast<circle>(i);
    const auto e = dcast<ellipse>(i);
    const auto l = dcast<line>(i);
    const auto b = dcast<bspline_curve>(i);
    if (!c && !e && !l && !b) {
        return nullptr;
    }
    auto result = make<edge>();
    if (c) {
        result->basis = c;
    } else if (e) {
        result->basis = e;
    } else if (l) {
        result->basis = l;
    } else {
        result->basis = b;
    }
    // Parameters are in radians. Lines and B-splines keep the start and end that make gave the
    // edge, so they stay untrimmed.
    if (c || e) {
        result->start = 0.0;
        result->end = 2 * std::numbers::pi;
    }
    return result;
}

// The edge is moved in and not copied, so the loop shares it with every other holder.
std::shared_ptr<loop> loop_of(std::shared_ptr<edge> e) {
    auto result = make<loop>();
    result->children.push_back(std::move(e));
    return result;
}

} // namespace

std::optional<std::shared_ptr<edge>> curve_to_edge_upgrade_impl(std::shared_ptr<item> i) {
    auto e = edge_over(i);
    if (!e) {
        return std::nullopt;
    }
    // The edge takes over the curve's source instance. The loop upgrade below calls edge_over
    // itself and so does without this step.
    e->instance = e->basis->instance;
    return e;
}

std::optional<std::shared_ptr<loop>> curve_to_loop_upgrade_impl(std::shared_ptr<item> i) {
    auto e = edge_over(i);
    if (!e) {
        return std::nullopt;
    }
    return loop_of(std::move(e));
}

// Goes by way of the loop upgrade, so it accepts the same four curves and passes its refusal on as
// an empty optional.
std::optional<std::shared_ptr<face>> curve_to_face_upgrade_impl(std::shared_ptr<item> i) {
    auto l = curve_to_loop_upgrade_impl(std::move(i));
    if (!l) {
        return std::nullopt;
    }
    auto result = make<face>();
    result->children.push_back(std::move(*l));
    return result;
}

std::optional<std::shared_ptr<loop>> edge_to_loop_upgrade_impl(std::shared_ptr<item> i) {
    // dcast<edge> is the specialisation below, so a bare curve is accepted here as well and
    // becomes an edge first.
    auto e = dcast<edge>(i);
    if (!e) {
        return std::nullopt;
    }
    return loop_of(std::move(e));
}

std::optional<std::shared_ptr<face>> loop_to_face_upgrade_impl(std::shared_ptr<item> i) {
    // This cast raises curves and edges too: a circle becomes an edge, then a loop, and then the
    // boundary of the new face.
    const auto l = dcast<loop>(i);
    if (!l) {
        return std::nullopt;
    }
    // The placement moves from the loop to the face; the copy is the face's outer boundary.
    auto boundary = std::make_shared<loop>(*l);
    // All changes go to the copy, since the loop passed in may be shared and must keep its
    // placement. Instance, style and orientation are set explicitly, so they do not depend on what
    // the copy constructor carries over.
    boundary->instance = l->instance;
    boundary->surface_style = l->surface_style;
    boundary->orientation = l->orientation;
    boundary->matrix.reset();
    boundary->exterior = true;

    auto result = make<face>();
    result->children.push_back(std::move(boundary));
    result->instance = l->instance;
    result->matrix = l->matrix;
    result->surface_style = l->surface_style;
    return result;
}

// A curve gets a new edge on each call, so two casts of one circle give different pointers. An
// existing edge is refused by the upgrade and comes back as the same object.
template <>
std::shared_ptr<edge> dcast<edge>(const std::shared_ptr<item>& i) {
    if (auto e = curve_to_edge_upgrade_impl(i)) {
        return *e;
    }
    return std::dynamic_pointer_cast<edge>(i);
}

// Tries curve, then edge, then plain cast. An existing loop fails both upgrades and is returned
// itself, not wrapped.
template <>
std::shared_ptr<loop> dcast<loop>(const std::shared_ptr<item>& i) {
    if (auto l = curve_to_loop_upgrade_impl(i)) {
        return *l;
    }
    if (auto l = edge_to_loop_upgrade_impl(i)) {
        return *l;
    }
    return std::dynamic_pointer_cast<loop>(i);
}

// Anything dcast<loop> accepts becomes a new face; an existing face falls through to the plain
// cast.
template <>
std::shared_ptr<face> dcast<face>(const std::shared_ptr<item>& i) {
    if (auto f = loop_to_face_upgrade_impl(i)) {
        return *f;
    }
    return std::dynamic_pointer_cast<face>(i);
}

void impl::throw_unexpected_topology() { throw std::runtime_error("Unexpected topology"); }

// The strict counterpart of dcast: it never upgrades, and a null pointer or an item of another
// class throws. The result shares ownership with i.
template <typename T>
std::shared_ptr<T> cast(const std::shared_ptr<item>& i) {
    auto result = std::dynamic_pointer_cast<T>(i);
    if (!result) {
        impl::throw_unexpected_topology();
    }
    return result;
}

// The body of cast is defined here, so a further target type needs its own instantiation line.
template std::shared_ptr<style> cast<style>(const std::shared_ptr<item>&);
template std::shared_ptr<geom_item> cast<geom_item>(const std::shared_ptr<item>&);

} // namespace kestrum::geom::taxonomy
