#include "kestrum/profile_helpers.h"

#include <algorithm>
#include <cmath>

#include "construction/curve_trims.h"
#include "construction/shape_helpers.h"

namespace kestrum::geom {

using namespace taxonomy;

namespace {

const Eigen::Vector3d& coordinates(const trim& t) { return std::get<std::shared_ptr<point3>>(t)->ccomponents(); }

Eigen::Vector2d unit_or_zero(const Eigen::Vector2d& v) {
    const double length2 = v.squaredNorm();
    return length2 > 0 ? Eigen::Vector2d(v / std::sqrt(length2)) : v;
}

bool rounded(const std::optional<double>& radius) { return radius && *radius > 0; }

// Tangent points closer than this make a straight corner: there is nothing to round.
constexpr double min_tangent_gap = 1e-9;

// What an edge offers one of its corners: a length, and where the tangent point lands when it
// takes all of it (the middle of the edge, or the edge's other end). Landing there exactly lets
// the tangent points of two corners that share an edge coincide.
struct edge_room {
    double length = 0.0;
    Eigen::Vector3d limit = Eigen::Vector3d::Zero();
};

// Which tangent points of a rounded corner took the whole room of their edge.
struct room_taken {
    bool back = false;
    bool ahead = false;
};

// Replaces the corner at `corner.next`'s start with an arc when its radius fits the rooms of the
// incoming and the outgoing edge.
room_taken round_corner(loop& outline, const profile_point_with_edges& corner, const edge_room& back,
                        const edge_room& ahead) {
    const double radius = *corner.radius;
    const Eigen::Vector2d u1 = unit_or_zero(coordinates(corner.previous->start).head<2>() -
                                            coordinates(corner.previous->end).head<2>());
    const Eigen::Vector2d u2 =
        unit_or_zero(coordinates(corner.next->end).head<2>() - coordinates(corner.next->start).head<2>());
    const double angle = std::acos(std::clamp(u1.dot(u2), -1.0, 1.0));
    const double half_tangent = std::tan(angle / 2);
    if (!(half_tangent > 0)) {
        return {};
    }
    const double wanted = radius / half_tangent;
    if (!impl::tangent_fits(wanted, back.length) || !impl::tangent_fits(wanted, ahead.length)) {
        return {};
    }
    const double t = std::min({wanted, back.length, ahead.length});
    if ((t * u1 - t * u2).norm() < min_tangent_gap) {
        return {};
    }
    const room_taken taken{impl::takes_whole_room(t, back.length), impl::takes_whole_room(t, ahead.length)};
    auto& t1 = std::get<std::shared_ptr<point3>>(corner.previous->end);
    auto& t2 = std::get<std::shared_ptr<point3>>(corner.next->start);
    if (taken.back) {
        t1->components().head<2>() = back.limit.head<2>();
    } else {
        t1->components().head<2>() += t * u1;
    }
    if (taken.ahead) {
        t2->components().head<2>() = ahead.limit.head<2>();
    } else {
        t2->components().head<2>() += t * u2;
    }

    const double side = u1.x() * u2.y() - u1.y() * u2.x() > 0 ? 1.0 : -1.0;
    Eigen::Matrix4d centre = Eigen::Matrix4d::Identity();
    centre.block<2, 1>(0, 3) = t1->ccomponents().head<2>() + side * radius * Eigen::Vector2d(-u1.y(), u1.x());
    centre(2, 3) = t1->ccomponents().z();
    auto arc_circle = make<circle>();
    arc_circle->radius = radius;
    arc_circle->matrix = make<matrix4>(centre);
    auto arc = make<edge>();
    arc->start = t1;
    arc->end = t2;
    arc->basis = std::move(arc_circle);
    // The outline turns counter-clockwise here when side is -1, and so does the arc about +z.
    arc->sense = side < 0;
    auto& edges = outline.children;
    edges.insert(std::find(edges.begin(), edges.end(), corner.next), std::move(arc));
    return taken;
}

bool same_coordinates(const std::shared_ptr<point3>& a, const std::shared_ptr<point3>& b) {
    return a && b && a->ccomponents() == b->ccomponents();
}

} // namespace

std::shared_ptr<loop> polygon_from_points(const std::vector<std::shared_ptr<point3>>& points, bool exterior) {
    auto result = make<loop>();
    result->exterior = exterior;
    if (points.size() > 1) {
        result->children.reserve(points.size() - 1);
    }
    for (std::size_t i = 1; i < points.size(); ++i) {
        auto e = make<edge>();
        e->start = points[i - 1];
        e->end = points[i];
        result->children.push_back(std::move(e));
    }
    return result;
}

void remove_duplicate_points_from_loop(std::vector<std::shared_ptr<point3>>& points, bool closed, double tolerance) {
    const double tolerance2 = tolerance * tolerance;
    const auto close = [&](std::size_t i, std::size_t j) {
        return points[i] && points[j] && (points[i]->ccomponents() - points[j]->ccomponents()).squaredNorm() < tolerance2;
    };
    // A removal only changes the pairs around it, so the scan goes on from the pair before it
    // instead of from the beginning; the outcome is the same.
    std::size_t i = 0;
    while (!points.empty()) {
        const std::size_t n = points.size();
        const std::size_t pairs = closed ? n : n - 1;
        while (i < pairs && !close(i, (i + 1) % n)) {
            ++i;
        }
        if (i == pairs) {
            return;
        }
        const bool closing_pair = closed && i == n - 1;
        const bool open_end = !closed && i == n - 2;
        const std::size_t removed = closing_pair ? n - 1 : (open_end ? n - 2 : i + 1);
        points.erase(points.begin() + static_cast<std::ptrdiff_t>(removed));
        i = i > 0 ? i - 1 : 0;
    }
}

std::shared_ptr<loop> profile_helper(const std::shared_ptr<matrix4>& placement, const std::vector<profile_point>& points) {
    const bool placed = placement && placement->components_ && !placement->components_->isIdentity(1e-12);
    const std::size_t n = points.size();
    std::vector<std::shared_ptr<point3>> corners;
    corners.reserve(n + 1);
    for (const profile_point& p : points) {
        Eigen::Vector3d v(p.point.x(), p.point.y(), 0.0);
        if (placed) {
            v = impl::transform_point(*placement->components_, v);
            v.z() = 0.0;
        }
        corners.push_back(make<point3>(v));
    }
    if (n == 0) {
        return polygon_from_points(corners, true);
    }
    corners.push_back(corners.front());
    auto outline = polygon_from_points(corners, true);
    // Decoupled joints: each edge ends on a point of its own, which rounding may move.
    for (const auto& e : outline->children) {
        e->end = make<point3>(coordinates(e->end));
    }

    // Rounding moves the corner objects; rooms are measured where the corners were.
    std::vector<Eigen::Vector3d> at(n + 1);
    for (std::size_t i = 0; i <= n; ++i) {
        at[i] = corners[i]->ccomponents();
    }
    // An edge between two rounded corners gives each of them half of its length; the middle is
    // computed alike for both corners so that they land on the same point.
    const auto room_of = [&](std::size_t edge, std::size_t other_corner) {
        const double length = (at[edge + 1] - at[edge]).head<2>().norm();
        if (rounded(points[other_corner].radius)) {
            return edge_room{length / 2, (at[edge] + at[edge + 1]) / 2};
        }
        return edge_room{length, at[other_corner]};
    };
    const std::vector<std::shared_ptr<edge>> edges = outline->children;
    std::vector<bool> used_up(n, false);
    for (std::size_t i = n; i-- > 0;) {
        const std::size_t before = (i + n - 1) % n;
        const profile_point_with_edges corner{points[i].point, points[i].radius, edges[before], edges[i]};
        if (rounded(corner.radius)) {
            const room_taken taken =
                round_corner(*outline, corner, room_of(before, before), room_of(i, (i + 1) % n));
            used_up[before] = used_up[before] || taken.back;
            used_up[i] = used_up[i] || taken.ahead;
        }
    }
    // A straight edge whose whole length went to its corners is left with no length at all.
    for (std::size_t i = 0; i < n; ++i) {
        if (used_up[i] && coordinates(edges[i]->start) == coordinates(edges[i]->end)) {
            auto& children = outline->children;
            children.erase(std::find(children.begin(), children.end(), edges[i]));
        }
    }
    return outline;
}

} // namespace kestrum::geom

std::pair<std::vector<std::shared_ptr<kestrum::geom::taxonomy::point3>>, std::vector<std::set<std::string>>>
remove_duplicate_points_from_loop(const std::vector<std::shared_ptr<kestrum::geom::taxonomy::point3>>& points,
                                  const std::vector<std::string>& tags) {
    auto result = points;
    std::vector<std::set<std::string>> sets(points.size());
    if (points.empty()) {
        return {std::move(result), std::move(sets)};
    }
    for (std::size_t k = 0; k < tags.size(); ++k) {
        sets[k % points.size()].insert(tags[k]);
    }
    // Merging a pair only changes the pairs around it, so the scan goes on from there.
    std::size_t i = 1;
    while (i < result.size()) {
        if (!kestrum::geom::same_coordinates(result[i - 1], result[i])) {
            ++i;
            continue;
        }
        sets[i].merge(sets[i - 1]);
        result.erase(result.begin() + static_cast<std::ptrdiff_t>(i - 1));
        sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(i - 1));
        i = i > 1 ? i - 1 : 1;
    }
    return {std::move(result), std::move(sets)};
}
