/*
 * Building sorts the items by the Z-order of their box centres, so that neighbours tend to share a
 * node, then packs level upon level into flat arrays until one root is left. Removing or growing
 * an item starts at its leaf and climbs to the root, keeping the counts and boxes above it right
 * without a rebuild. The triangle test prepares the widened bounding box with which searches of
 * the tree reject far nodes early.
 */
#include "polyhedral/box_tree.h"

#include <algorithm>
#include <cmath>

namespace kestrum::geom::polyhedral {
namespace {

// The point's place on a 2^31 grid over `bounds`, its two coordinates' bits interleaved; a
// coordinate that is not a number takes the grid's first place.
std::uint64_t z_order(const Eigen::Vector2d& p, const Eigen::AlignedBox2d& bounds) {
    // Moves bit i of the grid coordinate to bit 2i, leaving gaps for the other coordinate: 3
    // (binary 11) becomes 5 (binary 101). The comparison `t > 0` is false for NaN, which keeps it
    // out of the integer cast.
    const auto spread = [](double t) {
        std::uint64_t v = static_cast<std::uint64_t>((t > 0 ? std::min(t, 1.0) : 0.0) * 2147483647.0);
        v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
        v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
        v = (v | (v << 4)) & 0x0F0F0F0F0F0F0F0Full;
        v = (v | (v << 2)) & 0x3333333333333333ull;
        v = (v | (v << 1)) & 0x5555555555555555ull;
        return v;
    };
    const Eigen::Vector2d size = bounds.sizes();
    // When all centres share a coordinate the extent can be zero; the division is then skipped.
    const auto unit = [](double offset, double extent) { return extent > 0 ? offset / extent : 0.0; };
    return spread(unit(p.x() - bounds.min().x(), size.x())) |
           (spread(unit(p.y() - bounds.min().y(), size.y())) << 1);
}

} // namespace

void box_tree::build(const std::vector<Eigen::AlignedBox2d>& boxes) {
    const std::size_t count = boxes.size();
    Eigen::AlignedBox2d bounds;
    for (const auto& b : boxes) {
        bounds.extend(b);
    }
    order_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        order_[i] = {z_order(boxes[i].center(), bounds), i};
    }
    // Equal places are ordered by item number, the pair's second member, so the layout is the same
    // from run to run.
    std::sort(order_.begin(), order_.end());
    // This also drops the inner nodes of an earlier build, as new ones are appended right behind
    // the items.
    boxes_.resize(count);
    live_.assign(count, 1);
    item_at_.resize(count);
    place_of_.resize(count);
    for (std::size_t place = 0; place < count; ++place) {
        const std::size_t item = order_[place].second;
        boxes_[place] = boxes[item];
        item_at_[place] = item;
        place_of_[item] = place;
    }
    // For 40 items the levels have 40, 3 and 1 nodes, and `level_start_` becomes 0, 40, 43, 44.
    // Without items it stays at the single 0, which means no levels.
    level_start_.assign(1, 0);
    std::size_t start = 0;
    std::size_t width = count;
    while (width > 0) {
        level_start_.push_back(start + width);
        if (width == 1) {
            break;
        }
        for (std::size_t first = start; first < start + width; first += fan_out) {
            Eigen::AlignedBox2d box;
            std::uint32_t live = 0;
            for (std::size_t child = first; child < std::min(first + fan_out, start + width); ++child) {
                box.extend(boxes_[child]);
                live += live_[child];
            }
            boxes_.push_back(box);
            live_.push_back(live);
        }
        start += width;
        width = (width + fan_out - 1) / fan_out;
    }
}

void box_tree::remove(std::size_t item) {
    std::size_t node = place_of_[item];
    // A second removal must stop here, or the unsigned counts up to the root would be lowered
    // twice. Boxes keep their size after a removal.
    if (live_[node] == 0) {
        return;
    }
    for (std::size_t level = 0;; ++level) {
        --live_[node];
        if (level + 1 == levels()) {
            return;
        }
        node = parent(node, level);
    }
}

void box_tree::extend(std::size_t item, const Eigen::AlignedBox2d& more) {
    std::size_t node = place_of_[item];
    for (std::size_t level = 0;; ++level) {
        boxes_[node].extend(more);
        if (level + 1 == levels()) {
            return;
        }
        node = parent(node, level);
    }
}

near_triangle::near_triangle(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c,
                             double slack)
    : a_(a), b_(b), c_(c), slack_(slack), bounds_(a) {
    bounds_.extend(b).extend(c);
    // A point `slack` outside a side lies that much over the side's length away from its line; the
    // longest side gives the least of these distances, a flat triangle's only one.
    const double longest = std::sqrt(std::max({(b - a).squaredNorm(), (c - b).squaredNorm(), (a - c).squaredNorm()}));
    if (longest > 0) {
        // Sides of 3, 4 and 5 with a slack of 0.5 give a margin of 0.5 / 5 = 0.1.
        const Eigen::Vector2d margin = Eigen::Vector2d::Constant(slack / longest);
        bounds_ = Eigen::AlignedBox2d(bounds_.min() - margin, bounds_.max() + margin);
    }
}

} // namespace kestrum::geom::polyhedral
