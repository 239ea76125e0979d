/*
 * Builds the faces that extrusions sweep, with outlines in metres. Rectangles and circles are made
 * around the origin and placed by the face's matrix, while arbitrary profiles pass their curves
 * through closed_curve_loop. The outer loop is the first child of a face, and the holes follow it
 * marked as not exterior. Indexed curves are read only when KESTRUM_STANDIN_TESSELLATION is
 * defined; otherwise they are refused as unsupported.
 */
#include "ifc_standin/profiles.h"

#include "ifc_standin/ifc_reading.h"
#include "ifc_standin/placements.h"
#include "kestrum/profile_helpers.h"
#include "kestrum/taxonomy/values.h"

#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::geom::standin {
namespace {

using taxonomy::make;
using point_ptr = std::shared_ptr<taxonomy::point3>;

// The outline handed to polygon_from_points ends on its starting point: A B C becomes A B C A, and
// a list already written as A B C A stays as it is. The ends are compared exactly, without a
// tolerance, and the added end is the same point object as the start.
std::shared_ptr<taxonomy::loop> closed_polygon(std::vector<point_ptr> points, bool exterior, const express::base& source) {
    if (points.size() < 3) {
        throw std::runtime_error("A profile outline has fewer than three points");
    }
    if (points.front()->ccomponents() != points.back()->ccomponents()) {
        points.push_back(points.front());
    }
    auto loop = polygon_from_points(points, exterior);
    loop->closed = true;
    loop->instance = source;
    return loop;
}

#ifdef KESTRUM_STANDIN_TESSELLATION
// No basis curve is set, so the edge is given by its end points alone. They are shared, not
// copied, so neighbouring edges built from one list meet in the same object.
std::shared_ptr<taxonomy::edge> straight_edge(const point_ptr& a, const point_ptr& b) {
    auto e = make<taxonomy::edge>();
    e->start = a;
    e->end = b;
    return e;
}

// The arc from a through b to c, as a circle edge trimmed by its end points. The circle's frame is
// turned over for a clockwise arc, so that its parameter runs from a to c through b.
std::vector<std::shared_ptr<taxonomy::edge>> arc_edges(const point_ptr& a, const point_ptr& b, const point_ptr& c) {
    const Eigen::Vector3d p = a->ccomponents();
    const Eigen::Vector3d q = b->ccomponents();
    const Eigen::Vector3d r = c->ccomponents();
    const Eigen::Vector3d u = q - p;
    const Eigen::Vector3d v = r - p;
    const Eigen::Vector3d n = u.cross(v);
    const double n2 = n.squaredNorm();
    // n2 equals the product of the two squared lengths times the squared sine of the angle between
    // them, so the limit is a sine of about 1e-9 whatever the size of the arc. Collinear points,
    // coinciding points and NaN all fail the test and give two straight edges.
    if (!(n2 > 1e-18 * u.squaredNorm() * v.squaredNorm())) {
        return {straight_edge(a, b), straight_edge(b, c)};
    }
    // The circumcentre of the three points.
    const Eigen::Vector3d centre = p + (u.squaredNorm() * v.cross(n) + v.squaredNorm() * n.cross(u)) / (2.0 * n2);
    // For (1, 0, 0), (0, 1, 0) and (-1, 0, 0), n is (0, 0, 2), the centre comes out at the origin
    // and the radius is 1. In the opposite order n is (0, 0, -2), which turns the circle's axis
    // over.
    auto circle = make<taxonomy::circle>();
    circle->radius = (p - centre).norm();
    circle->matrix = make<taxonomy::matrix4>(centre, n.normalized());
    auto e = make<taxonomy::edge>();
    e->basis = circle;
    e->start = a;
    e->end = c;
    return {e};
}

// The order of the rows must be kept, since segments refer to points by position. Rows of two
// values get z = 0.
std::vector<point_ptr> point_list(const express::entity& list, double length_unit) {
    if (!is_exactly(list, "IfcCartesianPointList2D") && !is_exactly(list, "IfcCartesianPointList3D")) {
        unsupported(list);
    }
    std::vector<point_ptr> points;
    for (const auto& row : list.get_value<std::vector<std::vector<double>>>("CoordList")) {
        points.push_back(make<taxonomy::point3>(vector3(row) * length_unit));
    }
    return points;
}

// Indices in the file start at 1, so index 1 is points[0] and the last valid index equals the
// size. The lower bound is tested before the cast, which would turn a negative index into a huge
// one. The result refers into `points` and must not outlive it.
const point_ptr& indexed(const std::vector<point_ptr>& points, long long index) {
    if (index < 1 || static_cast<std::size_t>(index) > points.size()) {
        throw std::runtime_error("Point index " + std::to_string(index) + " out of range");
    }
    return points[static_cast<std::size_t>(index - 1)];
}

std::shared_ptr<taxonomy::loop> indexed_poly_curve(const express::entity& curve, bool exterior, double length_unit) {
    const std::vector<point_ptr> points = point_list(curve.get_value<express::base>("Points"), length_unit);
    // Without segments the points are joined by straight lines in list order.
    if (is_null(curve, "Segments")) {
        return closed_polygon(points, exterior, curve);
    }
    auto loop = make<taxonomy::loop>(curve);
    for (const express::base& segment : curve.get_value<std::vector<express::base>>("Segments")) {
        // A segment is a typed value rather than an entity, and its list of indices is its only
        // attribute, at position 0.
        const auto indices = static_cast<std::vector<long long>>(segment.get_attribute_value(0));
        if (is_exactly(segment, "IfcLineIndex")) {
            // Neighbouring indices are joined in pairs, so (1, 2, 3) gives the edges 1-2 and 2-3.
            // A single index gives no edge, and a curve made only of such segments is caught by
            // the check for empty children below.
            for (std::size_t i = 1; i < indices.size(); ++i) {
                loop->children.push_back(straight_edge(indexed(points, indices[i - 1]), indexed(points, indices[i])));
            }
        } else if (is_exactly(segment, "IfcArcIndex") && indices.size() == 3) {
            for (auto& e : arc_edges(indexed(points, indices[0]), indexed(points, indices[1]), indexed(points, indices[2]))) {
                loop->children.push_back(std::move(e));
            }
        } else {
            unsupported(segment);
        }
    }
    if (loop->children.empty()) {
        throw std::runtime_error("An indexed curve without segments");
    }
    loop->exterior = exterior;
    loop->closed = true;
    return loop;
}

#endif

// Runs counter-clockwise from the lower left corner, centred on the origin. The dimensions are
// halved: an XDim of 400 in a millimetre file puts the sides at x = -0.2 and 0.2.
std::shared_ptr<taxonomy::loop> rectangle(const express::entity& profile, double length_unit) {
    const double x = profile.get_value<double>("XDim") * length_unit / 2.0;
    const double y = profile.get_value<double>("YDim") * length_unit / 2.0;
    return closed_polygon({make<taxonomy::point3>(-x, -y, 0.0), make<taxonomy::point3>(x, -y, 0.0),
                           make<taxonomy::point3>(x, y, 0.0), make<taxonomy::point3>(-x, y, 0.0)},
                          true, profile);
}

// The single edge has no start or end point, which leaves the whole circle untrimmed. The circle
// gets no matrix of its own, as profile_face places the face instead.
std::shared_ptr<taxonomy::loop> circle(const express::entity& profile, double length_unit) {
    auto c = make<taxonomy::circle>();
    c->radius = profile.get_value<double>("Radius") * length_unit;
    auto e = make<taxonomy::edge>();
    e->basis = c;
    auto loop = make<taxonomy::loop>(profile);
    loop->children.push_back(e);
    loop->exterior = true;
    loop->closed = true;
    return loop;
}

} // namespace

// `exterior` only marks the loop; the points keep the order of the file whether it is an outline
// or a hole.
std::shared_ptr<taxonomy::loop> closed_curve_loop(const express::entity& curve, bool exterior, double length_unit) {
    if (is_exactly(curve, "IfcPolyline")) {
        std::vector<point_ptr> points;
        for (const express::base& p : curve.get_value<std::vector<express::base>>("Points")) {
            points.push_back(make<taxonomy::point3>(point(p, length_unit)));
        }
        return closed_polygon(std::move(points), exterior, curve);
    }
#ifdef KESTRUM_STANDIN_TESSELLATION
    if (is_exactly(curve, "IfcIndexedPolyCurve")) {
        return indexed_poly_curve(curve, exterior, length_unit);
    }
#endif
    unsupported(curve);
}

std::shared_ptr<taxonomy::face> profile_face(const express::entity& profile, double length_unit) {
    auto face = make<taxonomy::face>(profile);
    const std::string& name = entity_name(profile);
    // The names are exact, so a subtype such as a rounded rectangle falls through to the refusal
    // below instead of losing its roundings.
    if (name == "IfcRectangleProfileDef" || name == "IfcCircleProfileDef") {
        face->children.push_back(name == "IfcRectangleProfileDef" ? rectangle(profile, length_unit)
                                                                   : circle(profile, length_unit));
        // The position goes to the face's matrix, leaving the loop's points in the profile's own
        // coordinates. When it is null the matrix is not touched.
        const express::base position = optional_instance(profile, "Position");
        if (!position.expired()) {
            face->matrix = make<taxonomy::matrix4>(axis_placement(position, length_unit));
        }
        return face;
    }
    if (name != "IfcArbitraryClosedProfileDef" && name != "IfcArbitraryProfileDefWithVoids") {
        unsupported(profile);
    }
    // The outer curve goes in before the inner ones, which keeps the outline as the first child.
    face->children.push_back(closed_curve_loop(profile.get_value<express::base>("OuterCurve"), true, length_unit));
    if (name == "IfcArbitraryProfileDefWithVoids") {
        for (const express::base& inner : profile.get_value<std::vector<express::base>>("InnerCurves")) {
            face->children.push_back(closed_curve_loop(inner, false, length_unit));
        }
    }
    return face;
}

} // namespace kestrum::geom::standin
