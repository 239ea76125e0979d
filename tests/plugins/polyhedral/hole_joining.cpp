#include "polyhedral/hole_joining.h"

#include "polyhedral/box_tree.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numeric>

namespace kestrum::geom::polyhedral {
namespace {

constexpr int none = -1;

// The ring being joined is a linked list of nodes, each a corner at one of the points, and each
// starting the edge to the next node. A point at an end of a bridge is passed twice, so it gets a
// second node. The nodes of the given corners are numbered as their points, and a given corner's
// edge keeps its two ends whatever is spliced in beside it: a bridge starts at a new node that comes
// before the corner it copies. So the given edges are indexed once, and each bridge is found through
// the edge of the hole corner it leaves from.
class joiner {
public:
    joiner(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& outline,
           const std::vector<std::vector<int>>& holes, double slack)
        : points_(points), slack_(slack), point_of_(points.size()), next_(points.size(), none), prev_(points.size(), none),
          same_point_(points.size(), none), bridge_(points.size(), none), ring_of_(points.size(), none),
          item_of_(points.size(), none), joined_(holes.size() + 1, false) {
        std::iota(point_of_.begin(), point_of_.end(), 0);
        add_ring(outline, 0);
        for (std::size_t h = 0; h < holes.size(); ++h) {
            add_ring(holes[h], h + 1);
        }
        joined_[0] = true;
        std::vector<Eigen::AlignedBox2d> edge_boxes;
        edge_boxes.reserve(items_.size());
        for (const int p : items_) {
            edge_boxes.emplace_back(points_[p]);
            edge_boxes.back().extend(points_[next_[p]]);
        }
        edges_.build(edge_boxes);
    }

    std::vector<int> run(const std::vector<int>& outline, const std::vector<std::vector<int>>& holes) {
        // Holes whose rightmost corners lie farther right are joined first, so that a ray to the right
        // from a later hole's rightmost corner meets only what is joined already.
        const auto righter = [&](int a, int b) {
            const Eigen::Vector2d& p = points_[a];
            const Eigen::Vector2d& q = points_[b];
            return p.x() > q.x() || (p.x() == q.x() && p.y() < q.y());
        };
        std::vector<std::pair<int, std::size_t>> order;
        order.reserve(holes.size());
        for (std::size_t h = 0; h < holes.size(); ++h) {
            order.emplace_back(*std::min_element(holes[h].begin(), holes[h].end(), righter), h + 1);
        }
        std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
            return righter(a.first, b.first) || (!righter(b.first, a.first) && a.second < b.second);
        });
        for (const auto& [corner, ring] : order) {
            splice(corner, visible_node(corner, outline.front()));
            joined_[ring] = true;
        }
        std::vector<int> joined;
        joined.reserve(point_of_.size());
        int node = outline.front();
        do {
            joined.push_back(point_of_[node]);
            node = next_[node];
        } while (node != outline.front());
        return joined;
    }

private:
    void add_ring(const std::vector<int>& ring, std::size_t index) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            link(ring[i], ring[(i + 1) % ring.size()]);
            ring_of_[ring[i]] = static_cast<int>(index);
            item_of_[ring[i]] = static_cast<int>(items_.size());
            items_.push_back(ring[i]);
        }
    }

    void link(int from, int to) {
        next_[from] = to;
        prev_[to] = from;
    }

    const Eigen::Vector2d& at(int node) const { return points_[point_of_[node]]; }

    bool joined(int point) const { return joined_[ring_of_[point]]; }

    // The node of the joined ring that a bridge from `from` should reach: the nearest edge that a
    // ray to the right from it meets has an end that it sees, unless a corner of the ring lies in the
    // triangle between the ray and that end; then the corner at the least angle from the ray does.
    // A corner that misses the triangle by no more than the slack counts as in it: a corner all but
    // on the ray is reached rather than passed at a distance that rounding could take away.
    int visible_node(int hole_corner, int outline_start) {
        const Eigen::Vector2d& from = points_[hole_corner];
        double hit_x = std::numeric_limits<double>::infinity();
        int hit = none;
        // Only edges that leave the corner on their left count: a ray that starts inside the polygon
        // first leaves it through one of them.
        const auto try_edge = [&](int node) {
            const Eigen::Vector2d& a = at(node);
            const Eigen::Vector2d& b = at(next_[node]);
            if (a.y() == b.y() || std::min(a.y(), b.y()) > from.y() || std::max(a.y(), b.y()) < from.y() ||
                !(orient(a, b, from) > 0)) {
                return;
            }
            const double x = a.x() + (from.y() - a.y()) * (b.x() - a.x()) / (b.y() - a.y());
            if (x >= from.x() && x < hit_x) {
                hit_x = x;
                hit = node;
            }
        };
        // Boxes are looked into from the nearest along the ray on, up to the nearest hit so far.
        edges_.nearest_first(
            [&](const Eigen::AlignedBox2d& box) {
                const bool across = box.min().y() <= from.y() && from.y() <= box.max().y() && box.max().x() >= from.x();
                return across ? std::max(box.min().x() - from.x(), 0.0) : std::numeric_limits<double>::infinity();
            },
            [&](std::size_t item) {
                const int p = items_[item];
                if (joined(p)) {
                    try_edge(p);
                }
                if (bridge_[p] != none) {
                    try_edge(bridge_[p]);
                    try_edge(bridge_[p] + 1);
                }
                return hit_x - from.x();
            });
        if (hit == none) {
            return nearest_node(from, outline_start);
        }
        // The end the ray meets, or else the end farther right.
        const Eigen::Vector2d& a = at(hit);
        const Eigen::Vector2d& b = at(next_[hit]);
        const int end = a.y() == from.y() || (b.y() != from.y() && a.x() > b.x()) ? hit : next_[hit];
        const Eigen::Vector2d ray_end(hit_x, from.y());
        const Eigen::Vector2d& corner = at(end);
        const bool above = corner.y() > from.y();
        const Eigen::Vector2d& second = above ? ray_end : corner;
        const Eigen::Vector2d& third = above ? corner : ray_end;
        int best = none;
        double best_dx = corner.x() - from.x();
        double best_dy = std::abs(corner.y() - from.y());
        const near_triangle ahead(from, second, third, slack_);
        edges_.search([&](const Eigen::AlignedBox2d& box) { return ahead.meets(box); },
                        [&](std::size_t item) {
                            const int p = items_[item];
                            const Eigen::Vector2d& q = points_[p];
                            if (!joined(p) || q == from || !ahead.holds(q)) {
                                return true;
                            }
                            const double dx = q.x() - from.x();
                            const double dy = std::abs(q.y() - from.y());
                            const double closer = dy * best_dx - best_dy * dx;
                            if (closer < -slack_ ||
                                (closer <= slack_ && dx * dx + dy * dy < best_dx * best_dx + best_dy * best_dy)) {
                                best = p;
                                best_dx = dx;
                                best_dy = dy;
                            }
                            return true;
                        });
        return node_facing(best == none ? end : best, from);
    }

    // The joined corner nearest to `from`, for a hole that no ray finds inside the outline.
    int nearest_node(const Eigen::Vector2d& from, int outline_start) {
        double nearest = std::numeric_limits<double>::infinity();
        int found = none;
        edges_.nearest_first([&](const Eigen::AlignedBox2d& box) { return box.squaredExteriorDistance(from); },
                               [&](std::size_t item) {
                                   const int p = items_[item];
                                   const double d = (points_[p] - from).squaredNorm();
                                   if (joined(p) && d < nearest) {
                                       nearest = d;
                                       found = p;
                                   }
                                   return nearest;
                               });
        return found == none ? outline_start : node_facing(found, from);
    }

    // Of the nodes at the point of `node`, the one whose corner opens towards `from`, `node` first;
    // `node` when none does, as at a point where the ring is damaged.
    int node_facing(int node, const Eigen::Vector2d& from) const {
        if (faces(node, from)) {
            return node;
        }
        for (int other = point_of_[node]; other != none; other = same_point_[other]) {
            if (other != node && faces(other, from)) {
                return other;
            }
        }
        return node;
    }

    // Whether `from` lies inside the angle of the corner at `node`, on the polygon's side.
    bool faces(int node, const Eigen::Vector2d& from) const {
        const Eigen::Vector2d& a = at(prev_[node]);
        const Eigen::Vector2d& v = at(node);
        const Eigen::Vector2d& b = at(next_[node]);
        const bool left_of_in = orient(a, v, from) > 0;
        const bool left_of_out = orient(v, b, from) > 0;
        return orient(a, v, b) >= 0 ? left_of_in && left_of_out : left_of_in || left_of_out;
    }

    // Leads the ring from the node before `target` to the hole at its corner `hole_corner`, around the
    // hole and back to `target`, through two new nodes: a copy of `target` ahead of the hole and a copy
    // of the hole's corner after it.
    void splice(int hole_corner, int target) {
        const int before_target = prev_[target];
        const int before_corner = prev_[hole_corner];
        const int target_copy = add_node(point_of_[target]);
        const int corner_copy = add_node(hole_corner);
        link(before_target, target_copy);
        link(target_copy, hole_corner);
        link(before_corner, corner_copy);
        link(corner_copy, target);
        bridge_[hole_corner] = target_copy;
        Eigen::AlignedBox2d bridge(points_[hole_corner]);
        edges_.extend(static_cast<std::size_t>(item_of_[hole_corner]), bridge.extend(at(target)));
    }

    int add_node(int point) {
        const int node = static_cast<int>(point_of_.size());
        point_of_.push_back(point);
        next_.push_back(none);
        prev_.push_back(none);
        same_point_.push_back(same_point_[point]);
        same_point_[point] = node;
        return node;
    }

    const std::vector<Eigen::Vector2d>& points_;
    const double slack_;
    // Per node.
    std::vector<int> point_of_;
    std::vector<int> next_;
    std::vector<int> prev_;
    // The next node at the same point, starting from the point's own node.
    std::vector<int> same_point_;
    // Per point: the first of the two nodes that start the bridge from this hole corner and back.
    std::vector<int> bridge_;
    std::vector<int> ring_of_;
    std::vector<int> item_of_;
    // Per ring.
    std::vector<bool> joined_;
    // The given corners, as items of the tree of the edges they start: a corner lies in its edge's
    // box, so the tree finds corners as well.
    std::vector<int> items_;
    box_tree edges_;
};

} // namespace

std::vector<int> join_holes(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& outline,
                            const std::vector<std::vector<int>>& holes, double slack) {
    return joiner(points, outline, holes, slack).run(outline, holes);
}

} // namespace kestrum::geom::polyhedral
