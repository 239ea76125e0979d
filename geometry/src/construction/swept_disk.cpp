// A circular disk or an annulus moved along a directrix, as a closed shell of triangles: a tube
// around the directrix polyline whose frame turns by the smallest rotation from segment to
// segment, with flat caps at the ends of an open directrix.

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>

#include "construction/shape_helpers.h"
#include "construction/curve_trims.h"
#include "construction/polygon_counts.h"
#include "construction/polygon_section.h"
#include "construction/segment_limit.h"
#include "construction/triangle.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy/sweeps.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::taxonomy {

namespace {

using impl::polygon_section;
using impl::two_pi;
using impl::triangle;
using impl::unit_or_same;
using Eigen::Vector3d;
namespace sd = settings_detail;

constexpr double infinity = std::numeric_limits<double>::infinity();

// The radii of the profile's concentric full circles, outer first.
std::vector<double> disk_radii(const sweep_along_curve& sweep) {
    const auto* profile = dynamic_cast<const face*>(sweep.basis.get());
    if (!profile || profile->children.empty() || sweep.extra1 || sweep.extra2) {
        throw std::runtime_error("Polygonal sweep requires a circular disk profile");
    }
    std::vector<double> radii;
    for (const auto& l : profile->children) {
        // A full circle is a loop of exactly one edge; a circle split into arcs is refused.
        const edge* e = l && l->children.size() == 1 ? l->children.front().get() : nullptr;
        const auto* c = e ? dynamic_cast<const circle*>(e->basis.get()) : nullptr;
        const double* a = e ? std::get_if<double>(&e->start) : nullptr;
        const double* b = e ? std::get_if<double>(&e->end) : nullptr;
        // Identity placements on circle, edge, loop and face put every centre at the profile's
        // origin, which makes the circles concentric. The trims must be parameters 2π apart in
        // either direction, such as 0 to 2π or 2π to 0. The negated comparisons refuse NaN as
        // well.
        if (!c || !(c->radius > 0) || !impl::identity_placement(*c) || !impl::identity_placement(*e) || !impl::identity_placement(*l) ||
            !impl::identity_placement(*profile) || !a || !b || !(std::abs(std::abs(*b - *a) - two_pi) <= 1e-9)) {
            throw std::runtime_error("Polygonal sweep requires concentric full circles");
        }
        radii.push_back(c->radius);
    }
    // One radius is a disk, two are an annulus with the outer circle first: 5 then 3 passes, 3
    // then 5 is refused.
    if (radii.size() > 2 || (radii.size() == 2 && !(radii[0] > radii[1]))) {
        throw std::runtime_error("Invalid swept disk radii");
    }
    return radii;
}

std::vector<point3> directrix_polygon(const std::shared_ptr<item>& directrix, const settings& s) {
    if (const auto* l = dynamic_cast<const loop*>(directrix.get())) {
        return l->to_polygon(s);
    }
    if (const auto* t = dynamic_cast<const trimmed_curve*>(directrix.get())) {
        return t->to_polygon(s);
    }
    // Must come before the general curve branch, which samples the curve over its whole range; a
    // line has no end.
    if (directrix && directrix->kind() == kinds::line) {
        throw std::runtime_error("Swept disk directrix must be bounded");
    }
    if (const auto* c = dynamic_cast<const curve*>(directrix.get())) {
        return c->to_polygon(s, -infinity, infinity, 0);
    }
    throw std::runtime_error("Unsupported swept disk directrix");
}

[[noreturn]] void unsupported_tangent() { throw std::runtime_error("Unsupported swept disk tangent"); }

Vector3d endpoint_tangent(const item* i, bool at_end);

// The direction of travel at one end, not normalised, in the coordinates of the trimmed curve.
// Reversal by `orientation` changes both which trim is looked at and the sign of the result.
Vector3d trimmed_curve_tangent(const trimmed_curve& c, bool at_end) {
    const bool forward = c.orientation.value_or(true);
    Vector3d v;
    const point3* a = impl::trim_point(c.start);
    const point3* b = impl::trim_point(c.end);
    // Between two points on a line the chord already is the tangent, and no curve parameter is
    // needed.
    if ((!c.basis || c.basis->kind() == kinds::line) && a && b) {
        v = b->ccomponents() - a->ccomponents();
    } else {
        const item* basis = c.basis.get();
        // Looks through nested trimmed curves for the curve beneath; the depth limit ends the walk
        // if the nesting refers back to itself.
        for (std::size_t depth = 0; depth < 1024 && dynamic_cast<const trimmed_curve*>(basis); ++depth) {
            basis = static_cast<const trimmed_curve*>(basis)->basis.get();
        }
        const auto* found = dynamic_cast<const curve*>(basis);
        if (!found) {
            unsupported_tangent();
        }
        // A reversed curve ends at its start trim, so `end` is taken only when both flags agree.
        const double u = impl::curve_parameter(found, at_end == forward ? c.end : c.start);
        switch (found->kind()) {
        case kinds::circle: {
            const double r = static_cast<const circle&>(*found).radius;
            // The derivative of (r cos u, r sin u, 0); the ellipse below has the same form with
            // two radii.
            v = Vector3d(-r * std::sin(u), r * std::cos(u), 0);
            break;
        }
        case kinds::ellipse: {
            const auto& e = static_cast<const ellipse&>(*found);
            v = Vector3d(-e.radius * std::sin(u), e.radius2 * std::cos(u), 0);
            break;
        }
        case kinds::line: v = Vector3d(0, 0, 1); break;
        default: unsupported_tangent();
        }
        if (const Eigen::Matrix4d* m = impl::placement_of(*found)) {
            // Only the linear part is used, since a translation does not move a direction.
            v = m->topLeftCorner<3, 3>() * v;
        }
        if (!c.sense.value_or(true)) {
            v = -v;
        }
    }
    return forward ? v : Vector3d(-v);
}

// The direction of the directrix at its start or its end.
Vector3d endpoint_tangent(const item* i, bool at_end) {
    Vector3d v;
    if (const auto* l = dynamic_cast<const loop*>(i)) {
        if (l->children.empty()) {
            unsupported_tangent();
        }
        const bool forward = l->orientation.value_or(true);
        // A reversed loop begins at the end of its last child and ends at the start of its first,
        // and the direction found there is then negated.
        v = forward == at_end ? endpoint_tangent(l->children.back().get(), true)
                              : endpoint_tangent(l->children.front().get(), false);
        if (!forward) {
            v = -v;
        }
    } else if (const auto* c = dynamic_cast<const trimmed_curve*>(i)) {
        v = trimmed_curve_tangent(*c, at_end);
    } else {
        unsupported_tangent();
    }
    // Each level applies its own placement after its children have applied theirs, which carries a
    // direction out of nested loops one frame at a time. The cast is reached only for a loop or a
    // trimmed curve, because the other cases have thrown.
    if (const Eigen::Matrix4d* m = impl::placement_of(static_cast<const geom_item&>(*i))) {
        v = m->topLeftCorner<3, 3>() * v;
    }
    return unit_or_same(v);
}

Vector3d turned(const Vector3d& from, const Vector3d& to, const Vector3d& v) {
    return Eigen::Quaterniond::FromTwoVectors(from, to) * v;
}

// A unit vector perpendicular to d.
Vector3d first_normal(const Vector3d& d) {
    // Along z the formula below would divide by almost zero, so the normal is taken in the yz
    // plane: (0,0,1) gives (0,-1,0), while (1,0,0) goes on to give (0,1,0).
    if (std::abs(d.x()) <= 1e-12 * std::abs(d.z()) && std::abs(d.y()) <= 1e-12 * std::abs(d.z())) {
        return Vector3d(0, -d.z(), d.y()) / std::hypot(d.y(), d.z());
    }
    return Vector3d(-d.y(), d.x(), 0) / std::hypot(d.x(), d.y());
}

// The part of v perpendicular to d, which must be a unit vector.
Vector3d across(const Vector3d& v, const Vector3d& d) { return v - v.dot(d) * d; }

} // namespace

// Reduces the directrix to distinct vertices, carries a normal from segment to segment, sets a
// ring of m points per radius at each vertex and joins neighbouring rings with triangles. On a
// closed directrix indices wrap and the frame's twist is spread out; on an open one the two ends
// are capped.
std::shared_ptr<shell> sweep_along_curve::to_polyhedron(const settings& s) const {
    const std::vector<double> radii = disk_radii(*this);
    const double tolerance = s.get<sd::Precision>().get();

    std::vector<Vector3d> vertices;
    for (const auto& p : directrix_polygon(curve, s)) {
        // Points within the precision of the last kept one are dropped, as a segment that short
        // gives no reliable direction.
        if (vertices.empty() || (p.ccomponents() - vertices.back()).norm() > tolerance) {
            vertices.push_back(p.ccomponents());
        }
    }
    const bool closed = vertices.size() >= 3 && (vertices.front() - vertices.back()).norm() < tolerance;
    if (closed) {
        // The repeated last point goes and the modulo below closes the loop instead: a square
        // given as five points leaves four vertices and four segments.
        vertices.pop_back();
    }
    const std::size_t n = vertices.size();
    if (n < (closed ? 3u : 2u)) {
        throw std::runtime_error("Not enough swept disk directrix vertices");
    }

    circle outer_circle;
    outer_circle.radius = radii.front();
    // The outer circle sets the ring size for both radii, so outer and inner points pair up by
    // index in the caps.
    const std::size_t m = impl::polygon_point_count(outer_circle, s, -infinity, infinity, 0) - 1;
    // Every vertex carries a ring of points per radius; the tube's points count as one whole.
    impl::check_point_count(m * n * radii.size());

    const std::size_t segments = closed ? n : n - 1;
    std::vector<double> length(segments);
    std::vector<Vector3d> direction(segments);
    double total = 0.0;
    for (std::size_t k = 0; k < segments; ++k) {
        const Vector3d d = vertices[(k + 1) % n] - vertices[k];
        length[k] = d.norm();
        direction[k] = d.squaredNorm() > 0 ? Vector3d(d / length[k]) : d;
        total += length[k];
    }

    std::vector<Vector3d> normal(segments);
    normal[0] = first_normal(direction[0]);
    for (std::size_t k = 1; k < segments; ++k) {
        // The smallest rotation between opposite directions has no unique axis, so the carried
        // normal would be arbitrary. The limit lies about 4.5e-5 radians from a full reversal.
        if (direction[k - 1].dot(direction[k]) < -0.999999999) {
            throw std::runtime_error("Swept disk directrix reverses at a vertex");
        }
        normal[k] = turned(direction[k - 1], direction[k], normal[k - 1]);
    }
    if (closed) {
        const Vector3d& last = direction[segments - 1];
        if (last.dot(direction[0]) < -0.999999999) {
            throw std::runtime_error("Swept disk directrix reverses at the seam");
        }
        // The frame carried around the loop comes back turned; the turn is spread over the
        // length, modulo one ring step, since the rings repeat every 2π/m.
        const Vector3d carried = turned(last, direction[0], normal[segments - 1]);
        // The signed angle about the first direction that takes the carried normal to the starting
        // one.
        double twist = std::atan2(carried.cross(normal[0]).dot(direction[0]), carried.dot(normal[0]));
        // With m = 4 the step is 90°, so a twist of 100° leaves 10° to spread; the whole steps are
        // made up by the index offset at the seam.
        twist = std::remainder(twist, two_pi / static_cast<double>(m));
        double along = 0.0;
        for (std::size_t k = 1; k < segments; ++k) {
            along += length[k - 1];
            // Segment 0 keeps its normal and the others turn in proportion to the length before
            // them: a twist of 8° over four equal segments gives 0°, 2°, 4° and 6°.
            normal[k] = Eigen::AngleAxisd(twist * along / total, direction[k]) * normal[k];
        }
    }

    // One ring of sections per vertex, square to the mitre between its two segments.
    std::vector<std::vector<polygon_section>> rings(n);
    for (std::size_t y = 0; y < n; ++y) {
        // p is the segment arriving at the vertex and q the one leaving it. At the ends of an open
        // directrix both are the single segment there.
        const std::size_t p = y == 0 ? (closed ? segments - 1 : 0) : y - 1;
        const std::size_t q = y < segments ? y : segments - 1;
        const Vector3d& t = direction[p];
        // The sum of two unit directions is normal to the plane that halves the bend, so both
        // tubes meet in the same ring.
        Vector3d mitre = unit_or_same(direction[p] + direction[q]);
        if (!closed && (y == 0 || y == n - 1)) {
            // The end rings follow the tangent of the directrix itself rather than the chord, so
            // the caps stand square to the true curve.
            mitre = endpoint_tangent(curve.get(), y != 0);
        }
        if (std::abs(mitre.dot(t)) < 1e-9) {
            // An end tangent square to the chord: the ring stands square to the chord instead.
            mitre = t;
        }
        // Rings are laid out in the frame of the arriving segment. Ring 0 of a closed directrix
        // takes the normal of segment 0 turned back into the last segment, so that it continues
        // without a jump into segment 0.
        const Vector3d nv = closed && y == 0 ? turned(direction[0], direction[segments - 1], normal[0]) : normal[p];
        const Vector3d bv = unit_or_same(t.cross(nv));
        for (std::size_t r = 0; r < radii.size(); ++r) {
            polygon_section section;
            section.closed = true;
            section.exterior = r == 0;
            for (std::size_t j = 0; j < m; ++j) {
                const double phi = two_pi * static_cast<double>(j) / static_cast<double>(m);
                const Vector3d o = radii[r] * (std::cos(phi) * nv + std::sin(phi) * bv);
                // Slides the point along the segment until it lies in the mitre plane, which keeps
                // its distance from the segment's axis. At a right-angled bend a point one unit
                // towards the inside has shift 1 and moves back by one unit.
                const double shift = mitre.dot(o) / mitre.dot(t);
                section.points.push_back(make<point3>(Vector3d(vertices[y] + o - shift * t)));
            }
            rings[y].push_back(std::move(section));
        }
    }

    auto result = make<shell>();
    result->closed = true;
    result->instance = instance;
    result->surface_style = surface_style;
    // The sweep's matrix is handed to the shell and not applied to the points; doing both would
    // place the result twice.
    result->matrix = matrix;
    for (std::size_t k = 0; k < segments; ++k) {
        const std::size_t next = (k + 1) % n;
        // Stays 0 except where the last ring meets ring 0 again, which may be turned by whole ring
        // steps.
        std::size_t h = 0;
        if (next == 0) {
            const Vector3d& d = direction[k];
            // Compared across the segment direction only, because the mitre has slid the points
            // along it by different amounts.
            const Vector3d a = across(rings[k].front().points.front()->ccomponents() - vertices[k], d);
            double best = infinity;
            for (std::size_t i = 0; i < m; ++i) {
                const Vector3d e = across(rings[0].front().points[i]->ccomponents() - vertices[0], d);
                if ((a - e).squaredNorm() < best) {
                    best = (a - e).squaredNorm();
                    h = i;
                }
            }
        }
        for (std::size_t r = 0; r < radii.size(); ++r) {
            polygon_section shifted = rings[next][r];
            for (std::size_t i = 0; i < m; ++i) {
                // Both radii use the same offset, since their points stand at the same angles.
                shifted.points[i] = rings[next][r].points[(i + h) % m];
            }
            impl::connect_sections(result, rings[k][r], shifted);
        }
    }
    if (!closed) {
        const auto& first = rings.front();
        const auto& last = rings.back();
        if (radii.size() == 1) {
            const auto start_centre = make<point3>(vertices.front());
            const auto end_centre = make<point3>(vertices.back());
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t k = (j + 1) % m;
                // Ring points run anticlockwise about the direction of travel. The start cap takes
                // them backwards and the end cap forwards, so both normals point out of the solid;
                // the annulus below keeps the same rule.
                triangle(result, start_centre, first[0].points[k], first[0].points[j]);
                triangle(result, end_centre, last[0].points[j], last[0].points[k]);
            }
        } else {
            const auto& o0 = first[0].points;
            const auto& i0 = first[1].points;
            const auto& o1 = last[0].points;
            const auto& i1 = last[1].points;
            for (std::size_t j = 0; j < m; ++j) {
                const std::size_t k = (j + 1) % m;
                // Each quadrilateral between the circles is split along the diagonal from outer
                // point j to inner point k, making 2m triangles per cap.
                triangle(result, o0[j], i0[k], o0[k]);
                triangle(result, o0[j], i0[j], i0[k]);
                triangle(result, o1[j], o1[k], i1[k]);
                triangle(result, o1[j], i1[k], i1[j]);
            }
        }
    }
    return result;
}

} // namespace kestrum::geom::taxonomy
