// Lofts turned into shells of triangles without a geometry kernel: face sections give a closed
// shell with two caps, loop sections an open one.

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <Eigen/Geometry>

#include "construction/shape_helpers.h"
#include "construction/loft_sections.h"
#include "construction/polygon_section.h"
#include "construction/polygonal.h"
#include "kestrum/profile_helpers.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::taxonomy {

namespace {

using impl::polygon_section;
using impl::polygonal;
namespace sd = settings_detail;

// Sums the cross products of a triangle fan around the first point. For a flat polygon the result
// is normal to it by the right-hand rule and twice its area long: the unit square (0,0), (1,0),
// (1,1), (0,1) adds 1 and 1 to give (0, 0, 2). Concave outlines work too, because triangles that
// turn the other way subtract. Fewer than three points give the zero vector.
Eigen::Vector3d fan_normal(const polygon_section& p) {
    Eigen::Vector3d n = Eigen::Vector3d::Zero();
    for (std::size_t k = 0; k + 2 < p.points.size(); ++k) {
        const Eigen::Vector3d& p0 = p.points[0]->ccomponents();
        n += (p.points[k + 1]->ccomponents() - p0).cross(p.points[k + 2]->ccomponents() - p0);
    }
    return n;
}

// The average of the vertices, not the centroid of the area; a point listed twice weighs twice.
// The polygon must have at least one point, since the sum is divided by their number.
Eigen::Vector3d mean(const polygon_section& p) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto& q : p.points) {
        sum += q->ccomponents();
    }
    return sum / static_cast<double>(p.points.size());
}

// The loop as straight edges, its placement and orientation applied.
std::shared_ptr<loop> tessellated(const std::shared_ptr<loop>& l, const settings& s) {
    const bool straight = polygonal(l);
    // Nothing to apply, so the loop itself is returned and stays shared with the source section.
    if (straight && impl::identity_placement(*l) && l->orientation.value_or(true)) {
        return l;
    }
    // New points would no longer correspond to the tags, so a straight tagged loop is returned as
    // it is and a curved one is refused.
    if (l->vertex_tags) {
        if (straight) {
            return l;
        }
        throw std::runtime_error("Tessellating curved profile boundaries with vertex tags is not supported");
    }
    const std::vector<point3> polygon = l->to_polygon(s);
    if (polygon.size() < 2) {
        throw std::runtime_error("Not enough tessellated profile vertices");
    }
    const double tolerance = s.get<sd::Precision>().get();
    const auto distance = [](const point3& a, const point3& b) { return (a.ccomponents() - b.ccomponents()).norm(); };
    // An explicit flag wins; only without one do end points within the precision of each other
    // make the loop closed.
    const bool closed = l->closed.value_or(distance(polygon.front(), polygon.back()) <= tolerance);
    std::vector<std::shared_ptr<point3>> points;
    for (const auto& p : polygon) {
        points.push_back(make<point3>(p.ccomponents()));
    }
    if (closed) {
        // Closure is expressed by the first and last entries being the same point object. A, B, C,
        // A' with A' within tolerance of A becomes A, B, C, A, and a loop flagged closed that ends
        // at C gets A appended, which adds the missing closing edge.
        if (distance(polygon.front(), polygon.back()) <= tolerance) {
            points.back() = points.front();
        }
        if (points.back() != points.front()) {
            points.push_back(points.front());
        }
    }
    auto result = std::make_shared<loop>(*l);
    result->instance = l->instance;
    result->surface_style = l->surface_style;
    result->children = polygon_from_points(points, true)->children;
    for (auto& e : result->children) {
        e->segments = 1;
    }
    result->closed = closed;
    // The points already run in the loop's direction; a false flag kept from the source would turn
    // them round a second time.
    result->orientation = true;
    return result;
}

std::vector<polygon_section> section_boundaries(const std::shared_ptr<geom_item>& section) {
    std::vector<polygon_section> result;
    if (section->kind() == kinds::face) {
        const auto& f = static_cast<const face&>(*section);
        for (const auto& b : impl::face_boundaries(f)) {
            result.push_back(impl::section_polygon(b.loop, f.matrix, b.exterior));
        }
        if (result.empty()) {
            throw std::runtime_error("Not enough profile vertices");
        }
        // Every other boundary, holes included, is turned to wind like the first one.
        // to_polyhedron() looks only at the first boundary when it decides whether to reverse a
        // section, and that decision holds for the rest only because of this step. A boundary with
        // a zero normal is left as it is.
        const Eigen::Vector3d first = fan_normal(result.front());
        for (std::size_t j = 1; j < result.size(); ++j) {
            if (fan_normal(result[j]).dot(first) < 0) {
                result[j].reverse();
            }
        }
    } else if (section->kind() == kinds::loop) {
        const auto l = std::static_pointer_cast<loop>(section);
        const auto b = impl::loop_boundary(l);
        result.push_back(impl::section_polygon(l, nullptr, b.exterior));
    } else {
        throw std::runtime_error("Loft sections must be faces or loops");
    }
    return result;
}

void add_cap(const std::shared_ptr<shell>& s, const std::vector<polygon_section>& boundaries, bool start) {
    auto cap = make<face>();
    for (const auto& b : boundaries) {
        if (!b.closed) {
            throw std::runtime_error("Solid loft profile must be closed");
        }
        // Works on a copy of the list, because the same sections are used again for the side walls
        // and must keep their order.
        std::vector<std::shared_ptr<point3>> points = b.points;
        // By now the section normals point along the loft, so the start cap is reversed to face
        // backwards out of the solid, while the end cap already faces outwards.
        if (start) {
            std::reverse(points.begin(), points.end());
        }
        if (points.back() != points.front()) {
            points.push_back(points.front());
        }
        auto l = polygon_from_points(points, b.exterior);
        l->closed = true;
        cap->children.push_back(std::move(l));
    }
    s->children.push_back(std::move(cap));
}

} // namespace

bool loft::is_polygonal() const {
    // The test for children is needed because all_of is true for an empty list.
    return polygonal(axis) && !children.empty() &&
           std::all_of(children.begin(), children.end(), [](const auto& c) { return c && polygonal(c); });
}

std::shared_ptr<loft> loft::make_polygonal_sections(const settings& s) const {
    if (!polygonal(axis)) {
        throw std::runtime_error("Polygonal loft sections require a polygonal or interpolated directrix");
    }
    // The result is built from the compatible sections, while the loft's own fields and axis come
    // from this object, which is left unchanged.
    const auto compatible = make_compatible_sections(s);
    auto result = std::make_shared<loft>(*this);
    impl::copy_placed_fields(*result, *this);
    result->axis = axis;
    result->children.clear();
    for (const auto& section : compatible->children) {
        if (section->kind() == kinds::face) {
            const auto& f = static_cast<const face&>(*section);
            // Only the boundaries are replaced by straight edges, so a face on a curved surface
            // could not be represented by the result.
            if (f.basis && f.basis->kind() != kinds::plane) {
                throw std::runtime_error("Tessellating loft sections requires planar faces");
            }
            auto copy = std::make_shared<face>(f);
            impl::copy_placed_fields(*copy, f);
            // The copied face starts out with the source's loops; they are dropped here and
            // replaced one by one, leaving the source face untouched.
            copy->children.clear();
            for (const auto& l : f.children) {
                copy->children.push_back(tessellated(l, s));
            }
            result->children.push_back(std::move(copy));
        } else if (section->kind() == kinds::loop) {
            result->children.push_back(tessellated(std::static_pointer_cast<loop>(section), s));
        } else {
            throw std::runtime_error("Loft sections must be faces or loops");
        }
    }
    return result;
}

std::shared_ptr<shell> loft::to_polyhedron() const {
    if (!is_polygonal() || children.size() < 2) {
        throw std::runtime_error("Loft requires at least two polygonal sections and a polygonal directrix");
    }
    // The first section decides for the whole loft: faces give a solid with caps, loops an open
    // surface, and a section of the other sort is refused.
    const bool solid = children.front()->kind() == kinds::face;
    std::vector<std::vector<polygon_section>> sections;
    for (const auto& section : children) {
        if ((section->kind() == kinds::face) != solid) {
            throw std::runtime_error("Mixed surface and solid loft sections");
        }
        sections.push_back(section_boundaries(section));
        // Boundaries are paired by index from section to section, so the counts must agree.
        if (sections.back().size() != sections.front().size()) {
            throw std::runtime_error("Loft profile boundary counts differ");
        }
    }

    auto result = make<shell>();
    result->instance = instance;
    result->matrix = matrix;
    result->surface_style = surface_style;
    result->closed = solid;
    if (solid) {
        // Makes the first section's normal point towards the rest of the loft. The first section
        // whose mean lies off the starting plane decides; those with d == 0 are passed over. With
        // a normal of (0, 0, 2) and the next mean 3 below, d is -6 and everything is reversed. All
        // sections are reversed together so that their points still correspond. If no section lies
        // off the plane, the order stays as given.
        const Eigen::Vector3d normal = fan_normal(sections.front().front());
        const Eigen::Vector3d centre = mean(sections.front().front());
        for (std::size_t i = 1; i < sections.size(); ++i) {
            const double d = (mean(sections[i].front()) - centre).dot(normal);
            if (d == 0) {
                continue;
            }
            if (d < 0) {
                for (auto& boundaries : sections) {
                    for (auto& b : boundaries) {
                        b.reverse();
                    }
                }
            }
            break;
        }
        add_cap(result, sections.front(), true);
        add_cap(result, sections.back(), false);
    }
    // Each neighbouring pair of sections is joined boundary by boundary; three sections with two
    // boundaries each make four calls.
    for (std::size_t i = 1; i < sections.size(); ++i) {
        for (std::size_t j = 0; j < sections[i].size(); ++j) {
            impl::connect_sections(result, sections[i - 1][j], sections[i][j]);
        }
    }
    return result;
}

} // namespace kestrum::geom::taxonomy
