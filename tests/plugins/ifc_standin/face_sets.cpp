/*
 * Turns indexed face sets and faceted breps into taxonomy shells, with coordinates scaled by the
 * length unit. Both builders collect each bound's corners in a reused list and pass it to
 * `polygon`, which closes it into a loop. Face sets share points through `indexed_points`, breps
 * through a map keyed by point instance. Entity types are matched exactly, and the code after each
 * call of `unsupported` relies on that call not returning.
 */
#include "ifc_standin/face_sets.h"

#include "ifc_standin/ifc_reading.h"
#include "kestrum/profile_helpers.h"
#include "kestrum/taxonomy/values.h"

#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrum::geom::standin {
namespace {

using taxonomy::make;
using point_ptr = std::shared_ptr<taxonomy::point3>;

// A closed loop through the corners. The corners are the caller's scratch list, filled anew for
// every face: a face set has a face per triangle, and a fresh list for each would cost more than
// the triangle's own items.
std::shared_ptr<taxonomy::loop> polygon(std::vector<point_ptr>& corners, bool exterior) {
    // Has to run before the first corner is repeated: an empty list has no front, and two points
    // plus the repeat would pass as three.
    if (corners.size() < 3) {
        throw std::runtime_error("A face bound has fewer than three points");
    }
    // Repeats the same point item, not an equal one: a, b, c becomes a, b, c, a. The caller's list
    // is changed, so it must be refilled before its next use.
    corners.push_back(corners.front());
    auto loop = polygon_from_points(corners, exterior);
    loop->closed = true;
    return loop;
}

// The points of a face set, addressed by the one-based indices of its faces (through PnIndex when
// the set has one).
class indexed_points {
public:
    indexed_points(const express::entity& set, double length_unit) {
        const express::entity list = set.get_value<express::base>("Coordinates");
        if (!is_exactly(list, "IfcCartesianPointList3D")) {
            unsupported(list);
        }
        // Each row becomes one point item, scaled once, and faces with the same index share it.
        // With a unit of 0.001, a coordinate of 1500 becomes 1.5.
        for (const auto& row : list.get_value<std::vector<std::vector<double>>>("CoordList")) {
            points_.push_back(make<taxonomy::point3>(vector3(row) * length_unit));
        }
        if (!is_null(set, "PnIndex")) {
            pn_index_ = set.get_value<std::vector<long long>>("PnIndex");
        }
    }

    // Replaces `out` with the points at the indices.
    void operator()(const std::vector<long long>& indices, std::vector<point_ptr>& out) const {
        out.clear();
        for (const long long i : indices) {
            // With PnIndex 5, 2, face index 1 first gives 5 and then the fifth point,
            // `points_[4]`. An empty PnIndex acts like an absent one, and the index goes straight
            // to the points.
            out.push_back(at(pn_index_.empty() ? i : at_index(i)));
        }
    }

private:
    long long at_index(long long i) const {
        // The test for values below 1 comes before the cast, which would turn a negative index
        // into a huge unsigned one.
        if (i < 1 || static_cast<std::size_t>(i) > pn_index_.size()) {
            throw std::runtime_error("Point index " + std::to_string(i) + " out of range");
        }
        return pn_index_[static_cast<std::size_t>(i - 1)];
    }
    const point_ptr& at(long long i) const {
        if (i < 1 || static_cast<std::size_t>(i) > points_.size()) {
            throw std::runtime_error("Point index " + std::to_string(i) + " out of range");
        }
        return points_[static_cast<std::size_t>(i - 1)];
    }

    std::vector<point_ptr> points_;
    std::vector<long long> pn_index_;
};

std::optional<bool> closed_flag(const express::entity& set) {
    // An unset flag stays empty, so the shell can tell "not stated" from "open".
    if (is_null(set, "Closed")) {
        return std::nullopt;
    }
    return set.get_value<bool>("Closed");
}

} // namespace

std::shared_ptr<taxonomy::shell> face_set(const express::entity& set, double length_unit) {
    const indexed_points points(set, length_unit);
    auto shell = make<taxonomy::shell>(set);
    shell->closed = closed_flag(set);
    std::vector<point_ptr> corners;
    if (is_exactly(set, "IfcTriangulatedFaceSet")) {
        const auto triangles = set.get_value<std::vector<std::vector<long long>>>("CoordIndex");
        shell->children.reserve(triangles.size());
        for (const auto& triangle : triangles) {
            // A triangle is only a row of indices with no entity of its own, so this face is made
            // without one, unlike the polygonal faces below.
            auto face = make<taxonomy::face>();
            points(triangle, corners);
            face->children.push_back(polygon(corners, true));
            shell->children.push_back(std::move(face));
        }
        return shell;
    }
    if (!is_exactly(set, "IfcPolygonalFaceSet")) {
        unsupported(set);
    }
    for (const express::entity f : set.get_value<std::vector<express::base>>("Faces")) {
        const bool with_voids = is_exactly(f, "IfcIndexedPolygonalFaceWithVoids");
        if (!with_voids && !is_exactly(f, "IfcIndexedPolygonalFace")) {
            unsupported(f);
        }
        auto face = make<taxonomy::face>(f);
        points(f.get_value<std::vector<long long>>("CoordIndex"), corners);
        face->children.push_back(polygon(corners, true));
        if (with_voids) {
            for (const auto& inner : f.get_value<std::vector<std::vector<long long>>>("InnerCoordIndices")) {
                // Refills the list that the outer loop just used, so the outer polygon has to be
                // built before this point.
                points(inner, corners);
                face->children.push_back(polygon(corners, false));
            }
        }
        shell->children.push_back(std::move(face));
    }
    return shell;
}

std::shared_ptr<taxonomy::shell> faceted_brep(const express::entity& brep, double length_unit) {
    if (!is_exactly(brep, "IfcFacetedBrep")) {
        unsupported(brep);
    }
    const express::entity outer = brep.get_value<express::base>("Outer");
    if (!is_exactly(outer, "IfcClosedShell")) {
        unsupported(outer);
    }
    // Faces share their corner points; one point item per point instance keeps them shared.
    std::unordered_map<express::base, point_ptr> corners;
    std::vector<point_ptr> points;
    auto shell = make<taxonomy::shell>(brep);
    shell->closed = true;
    for (const express::entity f : outer.get_value<std::vector<express::base>>("CfsFaces")) {
        if (!is_exactly(f, "IfcFace")) {
            unsupported(f);
        }
        auto face = make<taxonomy::face>(f);
        for (const express::entity bound : f.get_value<std::vector<express::base>>("Bounds")) {
            const bool outer_bound = is_exactly(bound, "IfcFaceOuterBound");
            if (!outer_bound && !is_exactly(bound, "IfcFaceBound")) {
                unsupported(bound);
            }
            const express::entity poly = bound.get_value<express::base>("Bound");
            if (!is_exactly(poly, "IfcPolyLoop")) {
                unsupported(poly);
            }
            points.clear();
            for (const express::base& p : poly.get_value<std::vector<express::base>>("Polygon")) {
                // The first use of a point inserts an empty pointer, which is filled once and
                // found again by later faces. Sharing goes by instance: two instances with equal
                // coordinates give two points.
                auto& corner = corners[p];
                if (!corner) {
                    corner = make<taxonomy::point3>(point(p, length_unit));
                }
                points.push_back(corner);
            }
            auto loop = polygon(points, outer_bound);
            // A plain IfcFaceBound does not say whether it is the outer one, so the flag is
            // cleared instead of being left false.
            if (!outer_bound) {
                loop->exterior.reset();
            }
            loop->instance = bound;
            // A reversed bound keeps its corners in file order; only the flag records the
            // reversal.
            if (!bound.get_value<bool>("Orientation")) {
                loop->orientation = false;
            }
            face->children.push_back(loop);
        }
        shell->children.push_back(face);
    }
    return shell;
}

} // namespace kestrum::geom::standin
