/*
 * Stores half-edges in parallel arrays indexed by half-edge number and threads them into chains,
 * one per given half-edge. The constructor lays down the loops, merges coinciding corners into
 * sites and builds the box tree over the given half-edges. Later splits and additions append to
 * the arrays and hang on a given item's chain, so the tree never needs new items. The points are
 * held by reference and must outlive the boundary.
 */
#include "polyhedral/face_boundary.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace kestrum::geom::polyhedral {
namespace {

// For each point, the first point at its place among `corners`; every other point stands for itself.
// Only finite points are compared: a corner not a number is a place of its own.
std::vector<int> sites_of(const std::vector<Eigen::Vector2d>& points, std::vector<int> corners) {
    std::vector<int> site(points.size());
    std::iota(site.begin(), site.end(), 0);
    const auto before = [&](int a, int b) {
        const Eigen::Vector2d& p = points[a];
        const Eigen::Vector2d& q = points[b];
        return p.x() < q.x() || (p.x() == q.x() && (p.y() < q.y() || (p.y() == q.y() && a < b)));
    };
    // Equal points end up adjacent with the lowest index first, so coinciding corners 7, 3 and 9
    // sort to 3, 7, 9 and all get site 3. A NaN would break the ordering that the sort relies on.
    std::sort(corners.begin(), corners.end(), before);
    for (std::size_t i = 1; i < corners.size(); ++i) {
        if (points[corners[i]] == points[corners[i - 1]]) {
            site[corners[i]] = site[corners[i - 1]];
        }
    }
    return site;
}

} // namespace

face_boundary::face_boundary(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& outline,
                             const std::vector<std::vector<int>>& holes, const Eigen::AlignedBox2d& touching_region)
    : points_(points) {
    std::vector<int> touching;
    const auto add_loop = [&](const std::vector<int>& corners, int loop) {
        for (std::size_t i = 0; i < corners.size(); ++i) {
            const int edge = static_cast<int>(from_.size());
            add_edge(corners[i], corners[(i + 1) % corners.size()], loop, edge);
            const Eigen::Vector2d& p = points[corners[i]];
            if (p.allFinite() && touching_region.contains(p)) {
                touching.push_back(corners[i]);
            }
        }
    };
    add_loop(outline, 0);
    for (std::size_t h = 0; h < holes.size(); ++h) {
        add_loop(holes[h], static_cast<int>(h + 1));
    }
    given_ = from_.size();
    site_ = sites_of(points, std::move(touching));
    std::vector<Eigen::AlignedBox2d> boxes;
    boxes.reserve(given_);
    for (std::size_t e = 0; e < given_; ++e) {
        boxes.emplace_back(points[from_[e]]);
        boxes.back().extend(points[to_[e]]);
    }
    edges_.build(boxes);
}

// Splitting 2→9 at 6 leaves `edge` as 2→6 and appends 6→9, so a further cut beyond 6 must be made
// on the appended half-edge.
void face_boundary::split(int edge, int point, int item) {
    const int end = to_[edge];
    to_[edge] = point;
    add_edge(point, end, loop_[edge], item);
}

void face_boundary::add(int from, int to, int item) {
    add_edge(from, to, loop_[item], item);
    Eigen::AlignedBox2d box(points_[from]);
    edges_.extend(static_cast<std::size_t>(item), box.extend(points_[to]));
}

void face_boundary::add_edge(int from, int to, int loop, int item) {
    const int edge = static_cast<int>(from_.size());
    from_.push_back(from);
    to_.push_back(to);
    loop_.push_back(loop);
    next_through_item_.push_back(none);
    // Only given half-edges are their own item, so `item` must be below `given_` later on. With
    // five given, additions through item 2 chain as 2, 5, 6.
    if (edge == item) {
        last_through_item_.push_back(edge);
    } else {
        next_through_item_[last_through_item_[item]] = edge;
        last_through_item_[item] = edge;
    }
}

} // namespace kestrum::geom::polyhedral
