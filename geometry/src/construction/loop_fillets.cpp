#include "kestrum/loop_fillets.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Geometry>

#include "construction/shape_helpers.h"
#include "kestrum/logger.h"

namespace kestrum::geom {

using namespace taxonomy;
using Eigen::Vector3d;
using impl::unit_or_same;

namespace {

std::shared_ptr<point3>& point_of(trim& t) { return std::get<std::shared_ptr<point3>>(t); }

// What an edge offers one of its corners: a length, and where the tangent point lands when it
// takes all of it (the middle of the edge, or the end of an open loop). Landing there exactly lets
// the tangent points of two corners that share an edge coincide.
struct room {
    double length = 0.0;
    Vector3d limit = Vector3d::Zero();
};

// Replaces the corner between the two edges by an arc of the given radius, which touches the
// incoming edge at `t1_at` and the outgoing one at `t2_at`.
void round_corner(loop& l, const profile_point_with_edges_3d& corner, const Vector3d& u1, const Vector3d& u2,
                  double angle, const Vector3d& t1_at, const Vector3d& t2_at) {
    const double radius = *corner.radius;
    auto& t1 = point_of(corner.previous->end);
    auto& t2 = point_of(corner.next->start);
    const Vector3d apex = t1->ccomponents();
    t1->components() = t1_at;
    t2->components() = t2_at;

    const Vector3d centre = apex + radius / std::sin(angle / 2) * unit_or_same(u1 + u2);
    auto arc_circle = make<circle>();
    arc_circle->radius = radius;
    arc_circle->matrix = make<matrix4>(centre, Vector3d(u2.cross(u1).normalized()));
    auto arc = make<edge>();
    arc->basis = std::move(arc_circle);
    arc->start = t1;
    arc->end = t2;
    auto& edges = l.children;
    edges.insert(std::find(edges.begin(), edges.end(), corner.next), std::move(arc));
}

} // namespace

std::shared_ptr<loop> fillet_loop(std::shared_ptr<loop> l, double radius, double tolerance) {
    // A missing loop or edge has no point trims to read, like an edge trimmed by parameters.
    if (!l) {
        throw std::bad_variant_access();
    }
    auto& edges = l->children;
    // Every trim is read before anything changes, so a loop that cannot be rounded stays as it was.
    for (const auto& e : edges) {
        if (!e || !point_of(e->start) || !point_of(e->end)) {
            throw std::bad_variant_access();
        }
    }
    const std::size_t n = edges.size();
    if (n == 0) {
        return l;
    }
    const bool closed = l->closed.value_or(point_of(edges.front()->start) == point_of(edges.back()->end));
    for (auto& e : edges) {
        point_of(e->end) = make<point3>(point_of(e->end)->ccomponents());
    }
    // Where every edge ran before anything moves; rooms are measured on these.
    std::vector<Vector3d> first(n);
    std::vector<Vector3d> last(n);
    for (std::size_t i = 0; i < n; ++i) {
        first[i] = point_of(edges[i]->start)->ccomponents();
        last[i] = point_of(edges[i]->end)->ccomponents();
    }
    // An edge rounded at both ends offers half its length to each corner; the first and the last
    // edge of an open loop offer their whole length to their only corner.
    const auto half_of = [&](std::size_t i) {
        return room{(last[i] - first[i]).norm() / 2, (first[i] + last[i]) / 2};
    };
    const auto room_back = [&](std::size_t i) {
        return !closed && i == 0 ? room{(last[i] - first[i]).norm(), first[i]} : half_of(i);
    };
    const auto room_ahead = [&](std::size_t i) {
        return !closed && i == n - 1 ? room{(last[i] - first[i]).norm(), last[i]} : half_of(i);
    };
    std::vector<profile_point_with_edges_3d> corners;
    for (std::size_t u = closed ? 0 : 1; u < n; ++u) {
        profile_point_with_edges_3d c;
        const Vector3d& p = point_of(edges[u]->start)->ccomponents();
        c.point = {p.x(), p.y(), p.z()};
        c.radius = radius;
        c.previous = edges[(u + n - 1) % n];
        c.next = edges[u];
        corners.push_back(c);
    }

    const std::vector<std::shared_ptr<edge>> straight_edges = edges;
    std::vector<bool> used_up(n, false);
    int skipped = 0;
    for (std::size_t index = corners.size(); index-- > 0;) {
        const auto& corner = corners[index];
        const std::size_t u = closed ? index : index + 1;
        const std::size_t before = (u + n - 1) % n;
        if (!(*corner.radius > 0)) {
            continue;
        }
        const Vector3d& apex = point_of(corner.previous->end)->ccomponents();
        const Vector3d d1 = point_of(corner.previous->start)->ccomponents() - apex;
        const Vector3d d2 = point_of(corner.next->end)->ccomponents() - point_of(corner.next->start)->ccomponents();
        const Vector3d u1 = unit_or_same(d1);
        const Vector3d u2 = unit_or_same(d2);
        const double angle = std::acos(std::clamp(u1.dot(u2), -1.0, 1.0));
        const double wanted = *corner.radius / std::tan(angle / 2);
        const room back = room_back(before);
        const room ahead = room_ahead(u);
        if (!impl::tangent_fits(wanted, back.length) || !impl::tangent_fits(wanted, ahead.length)) {
            ++skipped;
            continue;
        }
        const double tangent = std::min({wanted, back.length, ahead.length});
        const bool straight = u1.cross(u2).norm() <= 1e-12 && u1.dot(u2) < 0;
        if (d1.norm() < tolerance || d2.norm() < tolerance || straight ||
            tangent * (u1 - u2).norm() < tolerance) {
            continue;
        }
        const bool back_taken = impl::takes_whole_room(tangent, back.length);
        const bool ahead_taken = impl::takes_whole_room(tangent, ahead.length);
        used_up[before] = used_up[before] || back_taken;
        used_up[u] = used_up[u] || ahead_taken;
        const Vector3d& ahead_corner = point_of(corner.next->start)->ccomponents();
        round_corner(*l, corner, u1, u2, angle, back_taken ? back.limit : Vector3d(apex + tangent * u1),
                     ahead_taken ? ahead.limit : Vector3d(ahead_corner + tangent * u2));
    }
    // A straight edge whose whole length went to its corners is left with no length at all.
    for (std::size_t i = 0; i < n; ++i) {
        edge& e = *straight_edges[i];
        if (used_up[i] && point_of(e.start)->ccomponents() == point_of(e.end)->ccomponents()) {
            edges.erase(std::find(edges.begin(), edges.end(), straight_edges[i]));
        }
    }
    if (skipped > 0) {
        kestrum::logger::root().message(kestrum::logger::warning, "GEO", 330,
                                        "Skipped " + std::to_string(skipped) +
                                            " fillets with a radius exceeding the segment length on:",
                                        l->instance);
    }
    return l;
}

} // namespace kestrum::geom
