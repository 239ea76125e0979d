// A loop of edges as an alignment course: one span per edge, each from the edge's start trim
// towards its end trim. The edge's sense and orientation and the loop's orientation are not
// consulted.

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <Eigen/LU>

#include "kestrum/logger.h"
#include "kestrum/taxonomy.h"
#include "kestrum/taxonomy/casts.h"
#include "kestrum/taxonomy/upgrades.h"
#include "taxonomy/span_functions.h"
#include "taxonomy/unexpected_topology.h"

namespace kestrum::geom::taxonomy {

namespace {

const Eigen::Matrix4d& placement_of(const geom_item& g) {
    return g.matrix ? g.matrix->ccomponents() : eigen_defaults<Eigen::Matrix4d>();
}

const Eigen::Vector3d& point_of(const std::shared_ptr<point3>& p) {
    return p ? p->ccomponents() : eigen_defaults<Eigen::Vector3d>();
}

// The angle of a point seen in the circle's own frame, in (-pi, pi].
double project_onto_curve(const Eigen::Matrix4d& placement, const Eigen::Vector3d& point) {
    const Eigen::Vector4d q = placement.inverse() * Eigen::Vector4d(point.x(), point.y(), point.z(), 1.0);
    return std::atan2(q.y(), q.x());
}

// The angle of a trim of an arc; empty for a trim that is neither a parameter nor a point.
std::optional<double> angle_of(const trim& t, const circle& c) {
    if (const auto* parameter = std::get_if<double>(&t)) {
        return *parameter;
    }
    if (const auto* point = std::get_if<std::shared_ptr<point3>>(&t)) {
        return project_onto_curve(placement_of(c), point_of(*point));
    }
    return std::nullopt;
}

constexpr std::int32_t span_family = 5;
constexpr std::int32_t straight_span = 1;
constexpr std::int32_t circular_span = 2;

} // namespace

std::optional<std::shared_ptr<function_item>> loop_to_function_item_upgrade_impl(std::shared_ptr<item> i) {
    const auto l = dcast<loop>(i);
    if (!l) {
        return std::nullopt;
    }
    if (l->function_item_cache) {
        return *l->function_item_cache;
    }

    piecewise_function::spans_type spans;
    for (const auto& e : l->children) {
        if (!e) {
            impl::throw_unexpected_topology();
        }
        if (const auto c = std::dynamic_pointer_cast<circle>(e->basis)) {
            const auto a0 = angle_of(e->start, *c);
            const auto a1 = angle_of(e->end, *c);
            if (!a0 || !a1) {
                return std::nullopt;
            }
            const double length = std::abs(*a0 - *a1) * c->radius;
            auto span = std::make_shared<impl::circle_edge_function>(c, *a0, *a1 >= *a0);
            spans.push_back(make<functor_item>(length, std::move(span), span_family, circular_span, l->instance));
            continue;
        }
        const auto* p0 = std::get_if<std::shared_ptr<point3>>(&e->start);
        const auto* p1 = std::get_if<std::shared_ptr<point3>>(&e->end);
        if (!p0 || !p1) {
            logger::root().message(logger::error, "UNS", 21, "Basis curve not supported", express::base());
            return std::nullopt;
        }
        if (e->basis && e->basis->kind() != kinds::line) {
            logger::root().message(logger::warning, "UNS", 20,
                                   "Basis curve not supported - edge is treated as a straight line edge",
                                   express::base());
        }
        const Eigen::Vector3d origin = point_of(*p0);
        const Eigen::Vector3d d = point_of(*p1) - origin;
        const double length = d.norm();
        const Eigen::Vector3d direction = d.squaredNorm() > 0.0 ? Eigen::Vector3d(d / length) : d;
        auto span = std::make_shared<impl::line_edge_function>(origin, direction);
        spans.push_back(make<functor_item>(length, std::move(span), span_family, straight_span, l->instance));
    }

    std::shared_ptr<function_item> result = make<piecewise_function>(0.0, spans);
    l->function_item_cache = result;
    return result;
}

} // namespace kestrum::geom::taxonomy
