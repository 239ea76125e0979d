#include "polyhedral/ear_clipping.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kestrum::geom::polyhedral {
namespace {

using ring = std::vector<int>;

class clipper {
public:
    explicit clipper(const std::vector<std::vector<Eigen::Vector2d>>& loops) {
        for (const auto& loop : loops) {
            ring r;
            for (const auto& p : loop) {
                const int i = static_cast<int>(points_.size());
                points_.push_back(p);
                if (r.empty() || points_[r.back()] != p) {
                    r.push_back(i);
                }
            }
            while (r.size() > 1 && points_[r.front()] == points_[r.back()]) {
                r.pop_back();
            }
            rings_.push_back(std::move(r));
        }
        Eigen::Vector2d lo = Eigen::Vector2d::Constant(0.0);
        Eigen::Vector2d hi = lo;
        if (!points_.empty()) {
            lo = hi = points_.front();
            for (const auto& p : points_) {
                lo = lo.cwiseMin(p);
                hi = hi.cwiseMax(p);
            }
        }
        const double extent = (hi - lo).maxCoeff();
        eps_ = 1e-14 * extent * extent;
    }

    std::vector<std::array<int, 3>> run() {
        if (rings_.empty() || rings_.front().size() < 3) {
            return {};
        }
        const bool counter_clockwise = area(rings_.front()) >= 0.0;
        ring outline = rings_.front();
        if (!counter_clockwise) {
            std::reverse(outline.begin(), outline.end());
        }
        std::vector<ring> holes;
        for (std::size_t i = 1; i < rings_.size(); ++i) {
            ring h = rings_[i];
            if (h.size() < 3 || std::abs(area(h)) <= eps_) {
                continue;
            }
            if (area(h) > 0.0) {
                std::reverse(h.begin(), h.end());
            }
            holes.push_back(std::move(h));
        }
        // Holes farthest to the right are joined first, so that later bridges never cross them.
        std::sort(holes.begin(), holes.end(),
                  [&](const ring& a, const ring& b) { return points_[rightmost(a)].x() > points_[rightmost(b)].x(); });
        for (std::size_t i = 0; i < holes.size(); ++i) {
            outline = bridge(outline, holes[i], std::vector<ring>(holes.begin() + static_cast<long>(i) + 1, holes.end()));
        }
        auto triangles = clip(outline);
        if (!counter_clockwise) {
            for (auto& t : triangles) {
                std::swap(t[1], t[2]);
            }
        }
        return triangles;
    }

private:
    double cross(int a, int b, int c) const {
        const Eigen::Vector2d u = points_[b] - points_[a];
        const Eigen::Vector2d v = points_[c] - points_[b];
        return u.x() * v.y() - u.y() * v.x();
    }

    double area(const ring& r) const {
        double twice = 0.0;
        for (std::size_t i = 0; i < r.size(); ++i) {
            const auto& p = points_[r[i]];
            const auto& q = points_[r[(i + 1) % r.size()]];
            twice += p.x() * q.y() - q.x() * p.y();
        }
        return twice / 2.0;
    }

    int rightmost(const ring& r) const {
        return *std::max_element(r.begin(), r.end(), [&](int a, int b) { return points_[a].x() < points_[b].x(); });
    }

    static double orient(const Eigen::Vector2d& a, const Eigen::Vector2d& b, const Eigen::Vector2d& c) {
        return (b.x() - a.x()) * (c.y() - a.y()) - (b.y() - a.y()) * (c.x() - a.x());
    }

    // Whether the open segments pq and rs cross; touching at a shared end point does not count.
    bool crosses(const Eigen::Vector2d& p, const Eigen::Vector2d& q, const Eigen::Vector2d& r,
                 const Eigen::Vector2d& s) const {
        if (p == r || p == s || q == r || q == s) {
            return false;
        }
        const double d1 = orient(p, q, r);
        const double d2 = orient(p, q, s);
        const double d3 = orient(r, s, p);
        const double d4 = orient(r, s, q);
        return ((d1 > eps_ && d2 < -eps_) || (d1 < -eps_ && d2 > eps_)) &&
               ((d3 > eps_ && d4 < -eps_) || (d3 < -eps_ && d4 > eps_));
    }

    bool ring_blocks(const ring& r, const Eigen::Vector2d& p, const Eigen::Vector2d& q) const {
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (crosses(p, q, points_[r[i]], points_[r[(i + 1) % r.size()]])) {
                return true;
            }
        }
        return false;
    }

    // The outline with the hole spliced in through a bridge from the hole's rightmost vertex to the
    // nearest outline vertex that the bridge reaches without crossing an edge.
    ring bridge(const ring& outline, const ring& hole, const std::vector<ring>& later) const {
        const auto m_at = static_cast<std::size_t>(
            std::find(hole.begin(), hole.end(), rightmost(hole)) - hole.begin());
        const Eigen::Vector2d& m = points_[hole[m_at]];
        std::vector<std::size_t> order(outline.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return (points_[outline[a]] - m).squaredNorm() < (points_[outline[b]] - m).squaredNorm();
        });
        std::size_t chosen = order.front();
        for (const std::size_t k : order) {
            const Eigen::Vector2d& v = points_[outline[k]];
            bool blocked = ring_blocks(outline, m, v) || ring_blocks(hole, m, v);
            for (std::size_t j = 0; j < later.size() && !blocked; ++j) {
                blocked = ring_blocks(later[j], m, v);
            }
            if (!blocked) {
                chosen = k;
                break;
            }
        }
        ring merged(outline.begin(), outline.begin() + static_cast<long>(chosen) + 1);
        for (std::size_t i = 0; i <= hole.size(); ++i) {
            merged.push_back(hole[(m_at + i) % hole.size()]);
        }
        merged.push_back(outline[chosen]);
        merged.insert(merged.end(), outline.begin() + static_cast<long>(chosen) + 1, outline.end());
        return merged;
    }

    // Whether a vertex of the polygon other than the corners lies in the triangle abc; vertices at
    // a corner's position (the two ends of a bridge) do not count.
    bool holds_vertex(const ring& r, int a, int b, int c, bool with_boundary) const {
        const auto& pa = points_[a];
        const auto& pb = points_[b];
        const auto& pc = points_[c];
        for (const int i : r) {
            const auto& p = points_[i];
            if (p == pa || p == pb || p == pc) {
                continue;
            }
            const double d1 = orient(pa, pb, p);
            const double d2 = orient(pb, pc, p);
            const double d3 = orient(pc, pa, p);
            const double limit = with_boundary ? -eps_ : eps_;
            if (d1 >= limit && d2 >= limit && d3 >= limit) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::array<int, 3>> clip(ring r) const {
        std::vector<std::array<int, 3>> out;
        while (r.size() > 3) {
            const std::size_t n = r.size();
            std::size_t ear = n;
            // A clean convex ear first; then a flat one (a point on a straight run); then any.
            for (int pass = 0; pass < 2 && ear == n; ++pass) {
                for (std::size_t i = 0; i < n; ++i) {
                    const int a = r[(i + n - 1) % n];
                    const int b = r[i];
                    const int c = r[(i + 1) % n];
                    const double turn = cross(a, b, c);
                    const bool convex = pass == 0 ? turn > eps_ : turn >= -eps_;
                    if (convex && !holds_vertex(r, a, b, c, pass == 0)) {
                        ear = i;
                        break;
                    }
                }
            }
            if (ear == n) {
                ear = 0;
            }
            out.push_back({r[(ear + n - 1) % n], r[ear], r[(ear + 1) % n]});
            r.erase(r.begin() + static_cast<long>(ear));
        }
        if (r.size() == 3) {
            out.push_back({r[0], r[1], r[2]});
        }
        return out;
    }

    std::vector<Eigen::Vector2d> points_;
    std::vector<ring> rings_;
    double eps_ = 0.0;
};

} // namespace

std::vector<std::array<int, 3>> ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops) {
    return clipper(loops).run();
}

} // namespace kestrum::geom::polyhedral
