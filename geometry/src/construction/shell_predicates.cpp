// Read-only tests of a shell's faces and edges. They never throw for bad geometry: a shell that
// cannot be evaluated is answered with false.

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include <Eigen/Geometry>

#include "construction/curve_trims.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::taxonomy {

namespace {

using impl::trim_point;

Eigen::Vector3d placed(const geom_item& g, const Eigen::Vector3d& p) {
    const Eigen::Matrix4d* m = impl::placement_of(g);
    return m ? impl::transform_point(*m, p) : p;
}

bool forward(const item& i) { return i.orientation.value_or(true); }

bool finite(const Eigen::Vector3d& v) { return std::isfinite(v.x()) && std::isfinite(v.y()) && std::isfinite(v.z()); }

// The edge's end points in world coordinates, in the direction the face uses it.
bool shell_edge_points(const shell& s, const face& f, const loop& l, const edge& e, Eigen::Vector3d& start,
                       Eigen::Vector3d& end) {
    const point3* a = trim_point(e.start);
    const point3* b = trim_point(e.end);
    if (!a || !b) {
        return false;
    }
    // The placements nest, so the innermost is applied first: edge, loop, face, then shell.
    // Another order would give a different point as soon as one of them rotates.
    const auto to_world = [&](Eigen::Vector3d p) { return placed(s, placed(f, placed(l, placed(e, p)))); };
    start = to_world(a->ccomponents());
    end = to_world(b->ccomponents());
    // Swaps when an odd number of the three orientations is reversed. With only the face reversed,
    // the right side is true and the edge is forward, so the ends swap; with face and loop both
    // reversed it is false, and a forward edge keeps its direction.
    if (forward(e) == (forward(f) != forward(l))) {
        std::swap(start, end);
    }
    // Overflow or NaN ends here as false, which also keeps NaN out of the ordered sets of
    // is_manifold, where it would break the ordering.
    return finite(start) && finite(end);
}

using key = std::array<double, 3>;
using directed = std::pair<key, key>;

// The key holds the exact coordinates, so two edges meet only when their world points are equal
// without tolerance.
key key_of(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// Calls visit(face, loop, edge) for every edge of the shell until it returns false; false when a
// face, loop or edge is missing or a visit said so.
template <typename Visit>
bool each_edge(const shell& s, Visit&& visit) {
    for (const auto& f : s.children) {
        if (!f) {
            return false;
        }
        for (const auto& l : f->children) {
            if (!l) {
                return false;
            }
            for (const auto& e : l->children) {
                if (!e || !visit(*f, *l, *e)) {
                    return false;
                }
            }
        }
    }
    return true;
}

} // namespace

// A missing face fails the test, but missing loops, edges and bases are passed over: a face
// without a basis counts as plane and an edge without one as straight. An empty shell is
// polyhedral.
bool shell::is_polyhedral() const {
    for (const auto& f : children) {
        if (!f || (f->basis && f->basis->kind() != kinds::plane)) {
            return false;
        }
        for (const auto& l : f->children) {
            // A null loop is replaced by an empty list, so its turn simply does nothing.
            for (const auto& e : l ? l->children : std::vector<std::shared_ptr<edge>>{}) {
                if (e && e->basis && e->basis->kind() != kinds::line) {
                    return false;
                }
            }
        }
    }
    return true;
}

// True when every edge is used exactly twice, in opposite directions. A first use waits in
// `pending` under its direction; the opposite use removes it and records the pair in `matched`.
// For triangles sharing A-B, one stores (A,B) and the other, running B to A, finds and erases it.
bool shell::is_manifold() const {
    if (children.empty()) {
        return false;
    }
    for (const auto& f : children) {
        if (!f || f->children.empty()) {
            return false;
        }
        for (const auto& l : f->children) {
            if (!l || l->children.size() < 3) {
                return false;
            }
        }
    }
    std::set<directed> pending;
    std::set<directed> matched;
    const bool evaluated = each_edge(*this, [&](const face& f, const loop& l, const edge& e) {
        Eigen::Vector3d p;
        Eigen::Vector3d q;
        // An edge of no length has no direction to pair, so it fails the whole shell.
        if (!shell_edge_points(*this, f, l, e, p, q) || p == q) {
            return false;
        }
        const key kp = key_of(p);
        const key kq = key_of(q);
        // The smaller key goes first, so both directions of an edge share one entry in `matched`.
        const directed undirected = kp < kq ? directed(kp, kq) : directed(kq, kp);
        // A third use of an edge that is already paired.
        if (matched.count(undirected)) {
            return false;
        }
        if (pending.erase(directed(kq, kp))) {
            matched.insert(undirected);
            return true;
        }
        // The insertion fails when the same direction is already waiting, which means two
        // neighbouring faces run along the edge the same way.
        return pending.insert(directed(kp, kq)).second;
    });
    // Whatever is still pending was used once only and lies on an open border.
    return evaluated && pending.empty();
}

// Fits a plane to the outer loop of the largest face, then measures both ends of every edge of the
// shell against it. The largest face gives the steadiest normal.
bool shell::is_coplanar(double tolerance) const {
    if (!(tolerance >= 0) || !std::isfinite(tolerance) || children.empty()) {
        return false;
    }
    // The reference face: the first one with the largest bounding box.
    const face* reference = nullptr;
    // Below any squared diagonal, so even a face of no extent becomes the reference and the
    // pointer is set after the loop.
    double largest = -1.0;
    for (const auto& f : children) {
        if (!f || f->children.empty()) {
            return false;
        }
        Eigen::Vector3d low = Eigen::Vector3d::Constant(std::numeric_limits<double>::infinity());
        Eigen::Vector3d high = -low;
        bool any = false;
        for (const auto& l : f->children) {
            if (!l) {
                return false;
            }
            for (const auto& e : l->children) {
                Eigen::Vector3d a;
                Eigen::Vector3d b;
                if (!e || !shell_edge_points(*this, *f, *l, *e, a, b)) {
                    return false;
                }
                low = low.cwiseMin(a).cwiseMin(b);
                high = high.cwiseMax(a).cwiseMax(b);
                any = true;
            }
        }
        if (!any) {
            return false;
        }
        const double diagonal2 = (high - low).squaredNorm();
        if (diagonal2 > largest) {
            largest = diagonal2;
            reference = f.get();
        }
    }
    const loop* outer = nullptr;
    for (const auto& l : reference->children) {
        if (l->exterior.value_or(false)) {
            outer = l.get();
            break;
        }
    }
    // Without a loop marked exterior, the first one stands in for it.
    if (!outer) {
        outer = reference->children.front().get();
    }
    if (outer->children.size() < 3) {
        return false;
    }
    Eigen::Vector3d p0;
    Eigen::Vector3d unused;
    if (!shell_edge_points(*this, *reference, *outer, *outer->children.front(), p0, unused)) {
        return false;
    }
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    double scale = 0.0;
    for (const auto& e : outer->children) {
        Eigen::Vector3d a;
        Eigen::Vector3d b;
        if (!shell_edge_points(*this, *reference, *outer, *e, a, b)) {
            return false;
        }
        // Cross products of the fan from p0 add up to twice the loop's area along its normal. For
        // a unit square from (0,0,0) the two edges away from p0 give (0,0,1) each, a sum of length
        // 2. Concave corners subtract, so the sum stays right for them.
        const Eigen::Vector3d n = (a - p0).cross(b - p0);
        normal += n;
        scale += n.norm();
        sum += a - p0;
    }
    // The sum of the single lengths times the double epsilon estimates the rounding error; a
    // normal no longer than that is noise, as with collinear points, and defines no plane.
    scale *= 2.220446049250313e-16;
    const double length = normal.norm();
    if (!std::isfinite(length) || !(length > scale)) {
        return false;
    }
    const Eigen::Vector3d n = normal / length;
    // The mean of the loop's start points, taken relative to p0 so that large world coordinates
    // cost less precision.
    const Eigen::Vector3d centre = p0 + sum / static_cast<double>(outer->children.size());
    return each_edge(*this, [&](const face& f, const loop& l, const edge& e) {
        Eigen::Vector3d a;
        Eigen::Vector3d b;
        return shell_edge_points(*this, f, l, e, a, b) && std::abs((a - centre).dot(n)) <= tolerance &&
               std::abs((b - centre).dot(n)) <= tolerance;
    });
}

} // namespace kestrum::geom::taxonomy
