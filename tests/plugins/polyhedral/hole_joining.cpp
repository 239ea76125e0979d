#include "polyhedral/hole_joining.h"

#include "polyhedral/box_tree.h"
#include "polyhedral/corner_splitting.h"
#include "polyhedral/face_boundary.h"
#include "polyhedral/piece_walking.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <unordered_map>

namespace kestrum::geom::polyhedral {
namespace {

constexpr int none = face_boundary::none;

// Whether p lies farther right than q, or as far right and lower.
bool righter(const Eigen::Vector2d& p, const Eigen::Vector2d& q) {
    return p.x() > q.x() || (p.x() == q.x() && p.y() < q.y());
}

// Where the ring's rightmost corner is, the first one when it has several at that place.
std::size_t rightmost(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& ring) {
    return static_cast<std::size_t>(std::min_element(ring.begin(), ring.end(),
                                                     [&](int a, int b) { return righter(points[a], points[b]); }) -
                                    ring.begin());
}

// The holes without those whose corners repeat an earlier one's in the same order, starting from
// the rightmost: a hole cut out twice is cut out once. Such copies cost the search for bridges and
// ears all the more, the more of them meet at the same places.
std::vector<std::vector<int>> distinct_holes(const std::vector<Eigen::Vector2d>& points,
                                             const std::vector<std::vector<int>>& holes) {
    const auto corner = [&](const std::vector<int>& hole, std::size_t start, std::size_t k) -> const Eigen::Vector2d& {
        return points[hole[(start + k) % hole.size()]];
    };
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> seen;
    std::vector<std::size_t> starts(holes.size());
    std::vector<std::vector<int>> kept;
    kept.reserve(holes.size());
    for (std::size_t h = 0; h < holes.size(); ++h) {
        const auto& hole = holes[h];
        starts[h] = rightmost(points, hole);
        std::uint64_t hash = hole.size();
        for (std::size_t k = 0; k < hole.size(); ++k) {
            for (const double c : {corner(hole, starts[h], k).x(), corner(hole, starts[h], k).y()}) {
                std::uint64_t bits = 0;
                std::memcpy(&bits, &c, sizeof bits);
                hash = (hash ^ bits) * 0x100000001b3ull;
            }
        }
        auto& same_hash = seen[hash];
        const bool repeated = std::any_of(same_hash.begin(), same_hash.end(), [&](std::size_t earlier) {
            const auto& other = holes[earlier];
            if (other.size() != hole.size()) {
                return false;
            }
            for (std::size_t k = 0; k < hole.size(); ++k) {
                if (corner(other, starts[earlier], k) != corner(hole, starts[h], k)) {
                    return false;
                }
            }
            return true;
        });
        if (!repeated) {
            same_hash.push_back(h);
            kept.push_back(hole);
        }
    }
    return kept;
}

// Joins every group of touching loops that does not touch the outline's group by one bridge, there
// and back, from the group's rightmost corner to a corner it sees of what is joined already. Groups
// whose rightmost corners lie farther right are joined first, so that a ray to the right from a
// later group's rightmost corner meets only what is joined already.
class bridging {
public:
    bridging(face_boundary& boundary, std::size_t loops, double slack)
        : b_(boundary), points_(boundary.points()), slack_(slack), group_(loops), joined_(loops, false) {
        std::iota(group_.begin(), group_.end(), 0);
        // Loops are grouped through the places where they meet.
        std::vector<int> loop_at(points_.size(), none);
        for (int e = 0; e < static_cast<int>(b_.size()); ++e) {
            int& first = loop_at[b_.site(b_.from(e))];
            if (first == none) {
                first = b_.loop(e);
            } else {
                group_[find(b_.loop(e))] = find(first);
            }
        }
        for (std::size_t l = 0; l < loops; ++l) {
            group_[l] = find(static_cast<int>(l));
        }
        joined_[group_[0]] = true;
    }

    void run() {
        // Each group's rightmost given half-edge start, the first one at that place.
        std::vector<int> corner(group_.size(), none);
        for (int e = 0; e < static_cast<int>(b_.given()); ++e) {
            int& c = corner[group_[b_.loop(e)]];
            if (c == none || righter(points_[b_.from(e)], points_[b_.from(c)])) {
                c = e;
            }
        }
        std::vector<int> order;
        for (std::size_t g = 0; g < group_.size(); ++g) {
            if (corner[g] != none && !joined_[g]) {
                order.push_back(corner[g]);
            }
        }
        std::sort(order.begin(), order.end(), [&](int a, int b) {
            const Eigen::Vector2d& p = points_[b_.from(a)];
            const Eigen::Vector2d& q = points_[b_.from(b)];
            return righter(p, q) || (!righter(q, p) && a < b);
        });
        for (const int edge : order) {
            const int from = b_.from(edge);
            const int target = visible_point(from);
            b_.add(from, target, edge);
            b_.add(target, from, edge);
            joined_[group_[b_.loop(edge)]] = true;
        }
    }

private:
    int find(int loop) {
        while (group_[loop] != loop) {
            group_[loop] = group_[group_[loop]];
            loop = group_[loop];
        }
        return loop;
    }

    // Whether the half-edges found through the item are joined already.
    bool joined(std::size_t item) const { return joined_[group_[b_.loop(static_cast<int>(item))]]; }

    // The point of what is joined that a bridge from `corner` should reach: the nearest half-edge
    // that a ray to the right from it meets has an end that it sees, unless a corner lies in the
    // triangle between the ray and that end; then the corner at the least angle from the ray does.
    // A corner that misses the triangle by no more than the slack counts as in it: a corner all but
    // on the ray is reached rather than passed at a distance that rounding could take away.
    int visible_point(int corner) {
        const Eigen::Vector2d& from = points_[corner];
        double hit_x = std::numeric_limits<double>::infinity();
        int hit = none;
        // Only half-edges that leave the corner on their left count: a ray that starts inside the
        // face first leaves it through one of them.
        const auto try_edge = [&](int edge) {
            const Eigen::Vector2d& a = points_[b_.from(edge)];
            const Eigen::Vector2d& b = points_[b_.to(edge)];
            if (a.y() == b.y() || std::min(a.y(), b.y()) > from.y() || std::max(a.y(), b.y()) < from.y() ||
                !(orient(a, b, from) > 0)) {
                return;
            }
            const double x = a.x() + (from.y() - a.y()) * (b.x() - a.x()) / (b.y() - a.y());
            if (x >= from.x() && x < hit_x) {
                hit_x = x;
                hit = edge;
            }
        };
        // Boxes are looked into from the nearest along the ray on, up to the nearest hit so far.
        b_.edges().nearest_first(
            [&](const Eigen::AlignedBox2d& box) {
                const bool across = box.min().y() <= from.y() && from.y() <= box.max().y() && box.max().x() >= from.x();
                return across ? std::max(box.min().x() - from.x(), 0.0) : std::numeric_limits<double>::infinity();
            },
            [&](std::size_t item) {
                if (joined(item)) {
                    for (int e = static_cast<int>(item); e != none; e = b_.next_through_item(e)) {
                        try_edge(e);
                    }
                }
                return hit_x - from.x();
            });
        if (hit == none) {
            return nearest_point(from);
        }
        // The end the ray meets, or else the end farther right.
        const Eigen::Vector2d& a = points_[b_.from(hit)];
        const Eigen::Vector2d& b = points_[b_.to(hit)];
        const int end = a.y() == from.y() || (b.y() != from.y() && a.x() > b.x()) ? b_.from(hit) : b_.to(hit);
        const Eigen::Vector2d ray_end(hit_x, from.y());
        const Eigen::Vector2d& end_point = points_[end];
        const bool above = end_point.y() > from.y();
        const Eigen::Vector2d& second = above ? ray_end : end_point;
        const Eigen::Vector2d& third = above ? end_point : ray_end;
        int best = none;
        double best_dx = end_point.x() - from.x();
        double best_dy = std::abs(end_point.y() - from.y());
        const near_triangle ahead(from, second, third, slack_);
        b_.edges().search([&](const Eigen::AlignedBox2d& box) { return ahead.meets(box); },
                          [&](std::size_t item) {
                              const int p = b_.from(static_cast<int>(item));
                              const Eigen::Vector2d& q = points_[p];
                              if (!joined(item) || q == from || !ahead.holds(q)) {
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
        return best == none ? end : best;
    }

    // The joined corner nearest to `from`, for a hole that no ray finds inside the outline.
    int nearest_point(const Eigen::Vector2d& from) {
        double nearest = std::numeric_limits<double>::infinity();
        int found = b_.from(0);
        b_.edges().nearest_first([&](const Eigen::AlignedBox2d& box) { return box.squaredExteriorDistance(from); },
                                 [&](std::size_t item) {
                                     const int p = b_.from(static_cast<int>(item));
                                     const double d = (points_[p] - from).squaredNorm();
                                     if (joined(item) && d < nearest) {
                                         nearest = d;
                                         found = p;
                                     }
                                     return nearest;
                                 });
        return found;
    }

    face_boundary& b_;
    const std::vector<Eigen::Vector2d>& points_;
    const double slack_;
    // Per loop, the loop that stands for its group (once grouped); per group, whether it is joined.
    std::vector<int> group_;
    std::vector<bool> joined_;
};

// The box of the loops' finite corners.
Eigen::AlignedBox2d finite_box(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& loop,
                               Eigen::AlignedBox2d box) {
    for (const int p : loop) {
        if (points[p].allFinite()) {
            box.extend(points[p]);
        }
    }
    return box;
}

} // namespace

std::vector<std::vector<int>> join_holes(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& outline,
                                         const std::vector<std::vector<int>>& holes, double slack) {
    const std::vector<std::vector<int>> kept = distinct_holes(points, holes);
    Eigen::AlignedBox2d region;
    for (const auto& hole : kept) {
        region = finite_box(points, hole, region);
    }
    const Eigen::AlignedBox2d all = finite_box(points, outline, region);
    // The slack as a distance across the face: what it is for a line as long as the face is wide.
    const double extent = all.isEmpty() ? 0.0 : all.sizes().maxCoeff();
    const double tolerance = extent > 0 && std::isfinite(slack / extent) ? slack / extent : 0.0;
    if (!region.isEmpty()) {
        const Eigen::Vector2d margin = Eigen::Vector2d::Constant(tolerance);
        region = Eigen::AlignedBox2d(region.min() - margin, region.max() + margin);
    }
    face_boundary boundary(points, outline, kept, region);
    split_at_touching_corners(boundary, region, tolerance);
    bridging(boundary, kept.size() + 1, slack).run();
    return walk_pieces(boundary, slack);
}

} // namespace kestrum::geom::polyhedral
