/*
 * Blends two profile loops by matching the tags on their vertices instead of their positions in
 * the list. Each loop is first reduced to distinct points with a set of tags per point, and both
 * directions are checked for a vertex without a partner. Only then are the matched points
 * interpolated and written to the section, so a failed match leaves the section as it was.
 */
#include "construction/tagged_boundaries.h"

#include <map>
#include <stdexcept>

#include "construction/curve_trims.h"
#include "kestrum/logger.h"
#include "kestrum/profile_helpers.h"

namespace kestrum::geom::impl {

using namespace taxonomy;

namespace {

// Requires a trim that holds a point; for another alternative std::get throws
// std::bad_variant_access.
const std::shared_ptr<point3>& point_of(const trim& t) { return std::get<std::shared_ptr<point3>>(t); }

// Walks both sorted sets in step, moving past the smaller element, and stops at the first one they
// share. An empty set shares nothing.
template <typename T, typename Less = std::less<T>>
bool has_intersection(const std::set<T, Less>& a, const std::set<T, Less>& b) {
    const Less less;
    auto i = a.begin();
    auto j = b.begin();
    while (i != a.end() && j != b.end()) {
        if (less(*i, *j)) {
            ++i;
        } else if (less(*j, *i)) {
            ++j;
        } else {
            return true;
        }
    }
    return false;
}

std::string joined(const std::set<std::string>& tags) {
    std::string text;
    for (const auto& tag : tags) {
        text += (text.empty() ? "" : ", ") + tag;
    }
    return text;
}

// Every vertex of `sets` shares a tag with `others`; otherwise the warning with that code.
bool all_matched(const std::vector<std::set<std::string>>& sets, const std::set<std::string>& others,
                 unsigned short code, const tagged_blend& blend) {
    for (const auto& s : sets) {
        if (!has_intersection(s, others)) {
            blend.log->message(kestrum::logger::warning, "GEO", code,
                               "No matching tags found on loft profiles: " + joined(s) + " not in " + joined(others),
                               blend.instance);
            return false;
        }
    }
    return true;
}

Eigen::Vector3d boundary_point(const loop& l, const point3& p, bool faces) {
    // The loop's own placement counts only when `faces` is set; otherwise the points stay in the
    // loop's coordinates.
    const Eigen::Matrix4d* m = placement_of(l);
    return faces && m ? transform_point(*m, p.ccomponents()) : p.ccomponents();
}

} // namespace

// With tags, the two results run in parallel: set i belongs to point i. Without tags the sets stay
// empty.
std::pair<std::vector<std::shared_ptr<point3>>, std::vector<std::set<std::string>>>
boundary_vertices(const std::shared_ptr<loop>& l, const std::optional<std::vector<std::string>>& tags) {
    std::vector<std::shared_ptr<point3>> points;
    std::vector<std::set<std::string>> sets;
    const bool closed = l->closed.value_or(false);
    // One tag per vertex position: the edges' ends, and the first edge's start unless closed.
    if (tags && tags->size() != l->children.size() + (closed ? 0 : 1)) {
        throw std::runtime_error("Profile vertex and tag counts differ");
    }
    std::size_t cursor = 0;
    if (!closed && !l->children.empty()) {
        points.push_back(point_of(l->children.front()->start));
        if (tags) {
            sets.push_back({(*tags)[cursor++]});
        }
    }
    for (const auto& e : l->children) {
        const auto& start = point_of(e->start);
        const auto& end = point_of(e->end);
        if (tags) {
            const std::string& tag = (*tags)[cursor++];
            // An edge without length adds no point; its tag joins the vertex before it. Tags a, b,
            // c on two open edges, the second without length, give two points with the sets {a}
            // and {b, c}.
            if (!sets.empty() && start->ccomponents() == end->ccomponents()) {
                sets.back().insert(tag);
                continue;
            }
            sets.push_back({tag});
        }
        points.push_back(end);
    }
    if (!tags && closed && !points.empty()) {
        // Only ends were collected for a closed loop, so the first point is repeated to close the
        // untagged list.
        points.push_back(points.front());
    }
    return {points, sets};
}

std::set<std::string> all_tags(const std::vector<std::set<std::string>>& sets) {
    std::set<std::string> result;
    for (const auto& s : sets) {
        result.insert(s.begin(), s.end());
    }
    return result;
}

// Needs tags on `a`, whose list is dereferenced below. Returns false after a single warning, as
// the checks stop at the first vertex without a match.
bool blend_tagged_pair(const tagged_blend& blend, const std::shared_ptr<loop>& a, const std::shared_ptr<loop>& b,
                       geom_item& section) {
    const auto [lower_points, lower_sets] = boundary_vertices(a, a->vertex_tags);
    const auto [upper_points, upper_sets] = boundary_vertices(b, b->vertex_tags);
    const auto tag_map = [](const auto& points, const auto& sets) {
        std::map<std::string, std::shared_ptr<point3>> map;
        for (std::size_t i = 0; i < std::min(points.size(), sets.size()); ++i) {
            for (const auto& tag : sets[i]) {
                // A tag that occurs on several vertices keeps the last of them.
                map[tag] = points[i];
            }
        }
        return map;
    };
    const auto lower_map = tag_map(lower_points, lower_sets);
    const auto upper_map = tag_map(upper_points, upper_sets);
    if (!all_matched(lower_sets, all_tags(upper_sets), 47, blend) ||
        !all_matched(upper_sets, all_tags(lower_sets), 48, blend)) {
        return false;
    }

    std::vector<std::shared_ptr<point3>> points;
    std::vector<std::string> tags;
    // The order of the lower profile's tags sets the order of the result. A lower vertex tagged b
    // and c facing separate upper vertices b and c yields two points, which part as t grows. Tags
    // unknown above are skipped; their vertex still has a shared one.
    for (const auto& tag : *a->vertex_tags) {
        const auto upper = upper_map.find(tag);
        if (upper == upper_map.end()) {
            continue;
        }
        const Eigen::Vector3d pa = blend.lower_twist * boundary_point(*a, *lower_map.at(tag), blend.faces);
        const Eigen::Vector3d pb = blend.upper_twist * boundary_point(*b, *upper->second, blend.faces);
        // For t = 0.25, pa at the origin and pb at (4,0,0) this gives (1,0,0) before the offset.
        const Eigen::Vector3d q = pa + blend.t * (pb - pa) + blend.offset;
        std::set<std::string> vertex_tags{tag};
        // Here the point takes over the whole tag set of its upper vertex, one coincident point
        // per tag.
        if (blend.beyond) {
            for (const auto& s : upper_sets) {
                if (s.count(tag)) {
                    vertex_tags = s;
                    break;
                }
            }
        }
        for (const auto& vertex_tag : vertex_tags) {
            points.push_back(make<point3>(q));
            // Pushed together with its point, so the two lists keep equal lengths.
            tags.push_back(vertex_tag);
        }
    }
    auto l = polygon_from_points(points, true);
    if (auto* f = dynamic_cast<face*>(&section)) {
        l->exterior = a->exterior;
        // Appended, so repeated calls can build up the loops of one face; a loop section has its
        // edges replaced instead.
        f->children.push_back(std::move(l));
    } else {
        // The caller must pass a loop when it does not pass a face, since this cast is unchecked.
        auto& target = static_cast<loop&>(section);
        target.vertex_tags = std::move(tags);
        target.closed = a->closed;
        target.children = std::move(l->children);
    }
    return true;
}

} // namespace kestrum::geom::impl
