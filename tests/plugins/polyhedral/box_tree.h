#pragma once

// A static tree of boxes, for finding the few of many small items that lie near a place: a triangle
// about to be cut off a polygon, or a ray from a hole towards the outline.

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace kestrum::geom::polyhedral {

// The items are sorted along a Z-order curve and packed sixteen to a node, level above level up to
// one root, each node boxing its children. An item can be taken out (searches skip it, and skip a
// node left with none) and its box can grow (the boxes above it grow with it); nothing is added.
// Storage is kept from build to build, so that a tree kept per thread allocates only for its
// largest polygon.
class box_tree {
public:
    // Makes the tree hold items 0 to boxes.size() - 1, item i in boxes[i].
    void build(const std::vector<Eigen::AlignedBox2d>& boxes);

    void remove(std::size_t item);

    // Grows the item's box to take in `more` as well.
    void extend(std::size_t item, const Eigen::AlignedBox2d& more);

    // Calls `visit(item)` for every item left whose box, and each box above it, `meets` accepts,
    // until `visit` returns false. Returns false when it did, true otherwise.
    template <class Meets, class Visit>
    bool search(const Meets& meets, const Visit& visit) {
        if (levels() == 0) {
            return true;
        }
        stack_.clear();
        stack_.emplace_back(level_start_[levels() - 1], levels() - 1);
        while (!stack_.empty()) {
            const auto [node, level] = stack_.back();
            stack_.pop_back();
            if (live_[node] == 0 || !meets(boxes_[node])) {
                continue;
            }
            if (level == 0) {
                if (!visit(item_at_[node])) {
                    return false;
                }
                continue;
            }
            const std::size_t first = level_start_[level - 1] + (node - level_start_[level]) * fan_out;
            const std::size_t end = std::min(first + fan_out, level_start_[level]);
            for (std::size_t child = first; child < end; ++child) {
                stack_.emplace_back(child, level - 1);
            }
        }
        return true;
    }

    // Calls `visit(item)` for the items left in order of the `distance` of their boxes, nearest
    // first, as long as that distance is no greater than the bound that `visit` returns each time
    // (a search for the nearest of something narrows as it finds nearer ones). An infinite
    // distance leaves a box out.
    template <class Distance, class Visit>
    void nearest_first(const Distance& distance, const Visit& visit) {
        if (levels() == 0) {
            return;
        }
        heap_.clear();
        double bound = std::numeric_limits<double>::infinity();
        const auto push = [&](std::size_t node, std::size_t level) {
            const double d = live_[node] == 0 ? bound : distance(boxes_[node]);
            if (d < bound) {
                heap_.push_back({d, node, level});
                std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
            }
        };
        push(level_start_[levels() - 1], levels() - 1);
        while (!heap_.empty() && heap_.front().distance <= bound) {
            std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
            const auto [d, node, level] = heap_.back();
            heap_.pop_back();
            if (level == 0) {
                bound = std::min(bound, visit(item_at_[node]));
                continue;
            }
            const std::size_t first = level_start_[level - 1] + (node - level_start_[level]) * fan_out;
            const std::size_t end = std::min(first + fan_out, level_start_[level]);
            for (std::size_t child = first; child < end; ++child) {
                push(child, level - 1);
            }
        }
    }

private:
    static constexpr std::size_t fan_out = 16;

    struct waiting {
        double distance;
        std::size_t node;
        std::size_t level;
        bool operator>(const waiting& other) const {
            return distance > other.distance || (distance == other.distance && node > other.node);
        }
    };

    std::size_t levels() const { return level_start_.size() - 1; }
    // The node above `node`, which lies on `level` (not the top one).
    std::size_t parent(std::size_t node, std::size_t level) const {
        return level_start_[level + 1] + (node - level_start_[level]) / fan_out;
    }

    // Every level's nodes one after the other, the items in their sorted order first.
    std::vector<Eigen::AlignedBox2d> boxes_;
    // The items left below each node.
    std::vector<std::uint32_t> live_;
    // Where each level starts, and where the last one ends.
    std::vector<std::size_t> level_start_{0};
    std::vector<std::size_t> item_at_;
    std::vector<std::size_t> place_of_;
    std::vector<std::pair<std::uint64_t, std::size_t>> order_;
    std::vector<std::pair<std::size_t, std::size_t>> stack_;
    std::vector<waiting> heap_;
};

// Twice the signed area of the triangle abc: positive when it winds counter-clockwise.
inline double orient(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) {
    return (b.x() - a.x()) * (c.y() - a.y()) - (b.y() - a.y()) * (c.x() - a.x());
}

// The points in the counter-clockwise triangle abc or near it: on the inner side of each side, or
// outside it by no more than `slack` in the sense of `orient` (twice the area that the point spans
// with the side), and in the triangle's bounding box widened by as much.
class near_triangle {
public:
    near_triangle(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c, double slack);

    bool holds(const Eigen::Vector2d& p) const {
        return bounds_.contains(p) && orient(a_, b_, p) >= -slack_ && orient(b_, c_, p) >= -slack_ &&
               orient(c_, a_, p) >= -slack_;
    }

    // Whether the box may hold such a point: it meets the widened bounding box, and no side has the
    // whole box beyond it.
    bool meets(const Eigen::AlignedBox2d& box) const {
        if (!bounds_.intersects(box)) {
            return false;
        }
        const std::array<Eigen::Vector2d, 4> corners{box.min(), box.max(), Eigen::Vector2d(box.min().x(), box.max().y()),
                                                     Eigen::Vector2d(box.max().x(), box.min().y())};
        const auto beyond = [&](const Eigen::Vector2d& from, const Eigen::Vector2d& to) {
            return std::all_of(corners.begin(), corners.end(),
                               [&](const Eigen::Vector2d& p) { return orient(from, to, p) < -slack_; });
        };
        return !beyond(a_, b_) && !beyond(b_, c_) && !beyond(c_, a_);
    }

private:
    Eigen::Vector2d a_;
    Eigen::Vector2d b_;
    Eigen::Vector2d c_;
    double slack_;
    Eigen::AlignedBox2d bounds_;
};

} // namespace kestrum::geom::polyhedral
