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

std::shared_ptr<taxonomy::loop> polygon(std::vector<point_ptr> points, bool exterior) {
    if (points.size() < 3) {
        throw std::runtime_error("A face bound has fewer than three points");
    }
    points.push_back(points.front());
    auto loop = polygon_from_points(points, exterior);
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
        for (const auto& row : list.get_value<std::vector<std::vector<double>>>("CoordList")) {
            points_.push_back(make<taxonomy::point3>(vector3(row) * length_unit));
        }
        if (!is_null(set, "PnIndex")) {
            pn_index_ = set.get_value<std::vector<long long>>("PnIndex");
        }
    }

    std::vector<point_ptr> operator()(const std::vector<long long>& indices) const {
        std::vector<point_ptr> out;
        out.reserve(indices.size());
        for (const long long i : indices) {
            out.push_back(at(pn_index_.empty() ? i : at_index(i)));
        }
        return out;
    }

private:
    long long at_index(long long i) const {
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
    if (is_exactly(set, "IfcTriangulatedFaceSet")) {
        for (const auto& triangle : set.get_value<std::vector<std::vector<long long>>>("CoordIndex")) {
            auto face = make<taxonomy::face>();
            face->children.push_back(polygon(points(triangle), true));
            shell->children.push_back(face);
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
        face->children.push_back(polygon(points(f.get_value<std::vector<long long>>("CoordIndex")), true));
        if (with_voids) {
            for (const auto& inner : f.get_value<std::vector<std::vector<long long>>>("InnerCoordIndices")) {
                face->children.push_back(polygon(points(inner), false));
            }
        }
        shell->children.push_back(face);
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
            std::vector<point_ptr> points;
            for (const express::base& p : poly.get_value<std::vector<express::base>>("Polygon")) {
                auto& corner = corners[p];
                if (!corner) {
                    corner = make<taxonomy::point3>(point(p, length_unit));
                }
                points.push_back(corner);
            }
            auto loop = polygon(std::move(points), outer_bound);
            if (!outer_bound) {
                loop->exterior.reset();
            }
            loop->instance = bound;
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
