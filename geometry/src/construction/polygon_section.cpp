/*
 * Turns a loop into a polygon with optional tag sets per vertex, and fills the strip between two
 * such polygons with triangles. section_polygon samples the loop, falls back to the edges' trim
 * points when the tag count does not fit the samples, and merges repeated points while keeping
 * points and tags in step. connect_sections then pairs vertices by index when the first polygon
 * has no tags, or walks along both tag lists when it has. Input that cannot be matched is refused
 * with a runtime_error.
 */
#include "construction/polygon_section.h"

#include <algorithm>
#include <stdexcept>

#include "construction/curve_trims.h"
#include "construction/triangle.h"
#include "kestrum/settings.h"

namespace kestrum::geom::impl {

using namespace taxonomy;

namespace {

// Both sets iterate in the same sorted order, so stepping past the smaller element finds a shared
// tag in one pass. An empty set intersects nothing.
bool intersect_tags(const std::set<std::string>& a, const std::set<std::string>& b) {
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (*i < *j) {
            ++i;
        } else if (*j < *i) {
            ++j;
        } else {
            return true;
        }
    }
    return false;
}

const Eigen::Vector3d& trim_coordinates(const trim& t) { return std::get<std::shared_ptr<point3>>(t)->ccomponents(); }

// The trim points of the edges: the first edge's start, then every edge's end.
std::vector<point3> trim_vertices(const loop& l) {
    std::vector<point3> points;
    if (l.children.empty()) {
        return points;
    }
    points.emplace_back(trim_coordinates(l.children.front()->start));
    for (const auto& e : l.children) {
        points.emplace_back(trim_coordinates(e->end));
    }
    if (const Eigen::Matrix4d* m = placement_of(l)) {
        for (auto& p : points) {
            p.components() = transform_point(*m, p.ccomponents());
        }
    }
    // section_polygon reverses the tags under the same condition, so the points must turn too for
    // tag i to stay with point i.
    if (!l.orientation.value_or(true)) {
        std::reverse(points.begin(), points.end());
    }
    return points;
}

void stitch_by_position(const std::shared_ptr<shell>& s, const polygon_section& a, const polygon_section& b) {
    if (!b.tags.empty()) {
        throw std::runtime_error("Starting vertices do not have corresponding tags");
    }
    if (a.points.size() != b.points.size()) {
        throw std::runtime_error("Loft profile vertex counts differ without corresponding tags");
    }
    const std::size_t n = a.points.size();
    // A closed ring of 4 points gives 4 quads, the last wrapping back to index 0; an open line of
    // 4 gives 3. The test for zero keeps the unsigned n - 1 from wrapping around.
    const std::size_t quads = a.closed ? n : (n == 0 ? 0 : n - 1);
    for (std::size_t k = 0; k < quads; ++k) {
        const std::size_t m = (k + 1) % n;
        // Both branches split the quad along the same diagonal, a[k] to b[m]; a hole only swaps
        // the winding, so its triangles face the other way.
        if (a.exterior) {
            triangle(s, a.points[k], a.points[m], b.points[m]);
            triangle(s, b.points[m], b.points[k], a.points[k]);
        } else {
            triangle(s, a.points[k], b.points[m], a.points[m]);
            triangle(s, b.points[m], a.points[k], b.points[k]);
        }
    }
}

void stitch_by_tags(const std::shared_ptr<shell>& s, const polygon_section& a, const polygon_section& b) {
    if (a.closed || b.tags.empty() || a.tags.empty() || !intersect_tags(a.tags.front(), b.tags.front())) {
        throw std::runtime_error("Starting vertices do not have corresponding tags");
    }
    const char* const stuck = "Unable to construct surface from profile tags";
    std::size_t i = 0;
    std::size_t j = 0;
    const std::size_t na = a.points.size();
    const std::size_t nb = b.points.size();
    while (true) {
        // The pair (i, j) is the last edge joining both sides. A side moves alone when its next
        // vertex shares a tag with the other side's current one, giving one triangle; otherwise
        // both move and give two. For a tagged {A}, {B}, {C} and b tagged {A, B}, {C}, the walk
        // makes one triangle to reach (1, 0), then two to reach (2, 1).
        if (i + 1 < na && intersect_tags(a.tags[i + 1], b.tags[j])) {
            triangle(s, a.points[i], a.points[i + 1], b.points[j]);
            ++i;
        } else if (j + 1 < nb) {
            if (intersect_tags(a.tags[i], b.tags[j + 1])) {
                triangle(s, a.points[i], b.points[j + 1], b.points[j]);
                ++j;
            } else if (i + 1 < na && intersect_tags(a.tags[i + 1], b.tags[j + 1])) {
                triangle(s, a.points[i], a.points[i + 1], b.points[j]);
                triangle(s, a.points[i + 1], b.points[j + 1], b.points[j]);
                ++i;
                ++j;
            } else {
                throw std::runtime_error(stuck);
            }
        } else if (i + 1 < na) {
            // b has no vertices left and the next one of a shares no tag with its last, so the
            // strip cannot be finished.
            throw std::runtime_error(stuck);
        } else {
            return;
        }
    }
}

} // namespace

void polygon_section::reverse() {
    std::reverse(points.begin(), points.end());
    std::reverse(tags.begin(), tags.end());
}

polygon_section section_polygon(const std::shared_ptr<loop>& l, const std::shared_ptr<matrix4>& placement,
                                bool exterior) {
    std::vector<point3> polygon = l->to_polygon(settings());
    polygon_section result;
    std::vector<std::string> tags;
    if (l->vertex_tags) {
        tags = *l->vertex_tags;
        if (!l->orientation.value_or(true)) {
            std::reverse(tags.begin(), tags.end());
        }
    }
    const auto ends_meet = [](const std::vector<point3>& p) {
        return p.size() >= 2 && (p.front().ccomponents() - p.back().ccomponents()).norm() < 1e-9;
    };
    // The loop's own flag wins; the distance between the polygon's ends decides only when there is
    // no flag.
    result.closed = l->closed.value_or(ends_meet(polygon));
    result.exterior = exterior;
    // Tags belong to the loop's vertices, while sampling may add points along an edge. Three tags
    // on two edges then fit the three trim points instead.
    if (l->vertex_tags && tags.size() != polygon.size()) {
        polygon = trim_vertices(*l);
        if (tags.size() != polygon.size()) {
            throw std::runtime_error("Profile vertex and tag counts differ");
        }
    }
    const bool drop_duplicates =
        std::none_of(l->children.begin(), l->children.end(), [](const auto& e) { return e->segments > 0; });
    const Eigen::Matrix4d* m = placement ? placement->components_.get() : nullptr;
    for (std::size_t i = 0; i < polygon.size(); ++i) {
        const Eigen::Vector3d q = m ? transform_point(*m, polygon[i].ccomponents()) : polygon[i].ccomponents();
        // The comparison is exact and is made with the last kept point, after the mapping. The
        // dropped point's tag joins the kept point's set, so either tag still finds a match later.
        if (drop_duplicates && !result.points.empty() && q == result.points.back()->ccomponents()) {
            if (!tags.empty()) {
                result.tags.back().insert(tags[i]);
            }
            continue;
        }
        result.points.push_back(make<point3>(q));
        if (!tags.empty()) {
            result.tags.push_back({tags[i]});
        }
    }
    // Here the ring drops its closing repeat. Points P, Q, R, P tagged a, b, c, d become three
    // points, the first holding both a and d.
    if (result.closed && result.points.size() > 1 &&
        (result.points.front()->ccomponents() - result.points.back()->ccomponents()).norm() < 1e-9) {
        result.points.pop_back();
        if (!tags.empty()) {
            result.tags.front().insert(result.tags.back().begin(), result.tags.back().end());
            result.tags.pop_back();
        }
    }
    if (result.points.size() < (result.closed ? 3u : 2u)) {
        throw std::runtime_error("Not enough profile vertices");
    }
    return result;
}

void connect_sections(const std::shared_ptr<shell>& s, const polygon_section& a, const polygon_section& b) {
    if (a.closed != b.closed || a.exterior != b.exterior) {
        throw std::runtime_error("Incompatible loft profile boundaries");
    }
    // Only a's tags select the method; each stitching function checks those of b itself.
    if (a.tags.empty()) {
        stitch_by_position(s, a, b);
    } else {
        stitch_by_tags(s, a, b);
    }
}

} // namespace kestrum::geom::impl
