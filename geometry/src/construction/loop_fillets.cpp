#include "kestrum/loop_fillets.h"

#include <algorithm>
#include <cmath>
#include <string>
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

// Replaces the corner between the two edges by an arc of the given radius, which touches the
// edges at `tangent` from the corner.
void round_corner(loop& l, const profile_point_with_edges_3d& corner, const Vector3d& u1, const Vector3d& u2,
                  double angle, double tangent) {
    const double radius = *corner.radius;
    auto& t1 = point_of(corner.previous->end);
    auto& t2 = point_of(corner.next->start);
    const Vector3d apex = t1->ccomponents();
    t1->components() = apex + tangent * u1;
    t2->components() = t2->ccomponents() + tangent * u2;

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
    auto& edges = l->children;
    // Every trim is read before anything changes, so a loop that cannot be rounded stays as it was.
    for (const auto& e : edges) {
        point_of(e->start);
        point_of(e->end);
    }
    const std::size_t n = edges.size();
    if (n == 0) {
        return l;
    }
    const bool closed = l->closed.value_or(point_of(edges.front()->start) == point_of(edges.back()->end));
    for (auto& e : edges) {
        point_of(e->end) = make<point3>(point_of(e->end)->ccomponents());
    }
    std::vector<double> length(n);
    for (std::size_t i = 0; i < n; ++i) {
        length[i] = (point_of(edges[i]->end)->ccomponents() - point_of(edges[i]->start)->ccomponents()).norm();
    }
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

    int skipped = 0;
    for (std::size_t index = corners.size(); index-- > 0;) {
        const auto& corner = corners[index];
        const std::size_t u = closed ? index : index + 1;
        if (!(*corner.radius > 0)) {
            continue;
        }
        const Vector3d d1 = point_of(corner.previous->start)->ccomponents() - point_of(corner.previous->end)->ccomponents();
        const Vector3d d2 = point_of(corner.next->end)->ccomponents() - point_of(corner.next->start)->ccomponents();
        const Vector3d u1 = unit_or_same(d1);
        const Vector3d u2 = unit_or_same(d2);
        const double angle = std::acos(std::clamp(u1.dot(u2), -1.0, 1.0));
        const double tangent = *corner.radius / std::tan(angle / 2);
        // An edge rounded at both ends offers half its length to each corner.
        const double room_back = length[(u + n - 1) % n] / (!closed && u == 1 ? 1.0 : 2.0);
        const double room_ahead = length[u] / (!closed && u == n - 1 ? 1.0 : 2.0);
        if (!(tangent <= room_back && tangent <= room_ahead)) {
            ++skipped;
            continue;
        }
        const bool straight = u1.cross(u2).norm() <= 1e-12 && u1.dot(u2) < 0;
        if (d1.norm() < tolerance || d2.norm() < tolerance || straight ||
            tangent * (u1 - u2).norm() < tolerance) {
            continue;
        }
        round_corner(*l, corner, u1, u2, angle, tangent);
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
