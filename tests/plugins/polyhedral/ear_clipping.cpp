#include "polyhedral/ear_clipping.h"

#include "polyhedral/hole_joining.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kestrum::geom::polyhedral {
namespace {

using ring = std::vector<int>;

// The item of a corner that is not reflex.
constexpr std::size_t no_item = static_cast<std::size_t>(-1);

class clipper {
public:
    clipper(const std::vector<std::vector<Eigen::Vector2d>>& loops, cutting_arrays& arrays) : arrays_(arrays) {
        std::size_t count = 0;
        for (const auto& loop : loops) {
            count += loop.size();
        }
        points_.reserve(count);
        rings_.reserve(loops.size());
        for (const auto& loop : loops) {
            ring r;
            r.reserve(loop.size());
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
        // A hole without a finite area has nothing to cut around.
        std::vector<ring> holes;
        for (std::size_t i = 1; i < rings_.size(); ++i) {
            ring h = rings_[i];
            const double hole_area = h.size() < 3 ? 0.0 : area(h);
            if (h.size() < 3 || !std::isfinite(hole_area) || std::abs(hole_area) <= eps_) {
                continue;
            }
            if (hole_area > 0.0) {
                std::reverse(h.begin(), h.end());
            }
            holes.push_back(std::move(h));
        }
        std::vector<std::array<int, 3>> triangles;
        if (holes.empty()) {
            triangles = clip(outline);
        } else {
            for (const ring& piece : join_holes(points_, outline, holes, eps_)) {
                const auto cut = clip(piece);
                triangles.insert(triangles.end(), cut.begin(), cut.end());
            }
        }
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

    // The ring as a doubly linked list that ears are cut from. Its reflex corners, the only ones
    // that can lie inside an ear of a simple polygon, are also kept in a box tree, so that an ear
    // test looks only at the reflex corners in the tree's boxes that meet the ear, instead of the
    // whole ring; a long thin ear across the polygon meets few of them, where its bounding box could
    // hold most. Cutting an ear can only make its neighbours convex, never reflex, so they are the
    // only corners that may leave the tree; no corner ever joins it.
    class cutting {
    public:
        cutting(const clipper& c, const ring& r)
            : c_(c), r_(r), arrays_(c.arrays_), prev_(arrays_.prev), next_(arrays_.next),
              ticket_(arrays_.ticket) {
            const std::size_t n = r.size();
            prev_.resize(n);
            next_.resize(n);
            clear_queue();
            for (std::size_t k = 0; k < n; ++k) {
                prev_[k] = (k + n - 1) % n;
                next_[k] = (k + 1) % n;
            }
            arrays_.reflex_corner.clear();
            arrays_.reflex_boxes.clear();
            arrays_.reflex_item.assign(n, no_item);
            for (std::size_t k = 0; k < n; ++k) {
                if (c.cross(r[prev_[k]], r[k], r[next_[k]]) < -c.eps_) {
                    arrays_.reflex_item[k] = arrays_.reflex_corner.size();
                    arrays_.reflex_corner.push_back(k);
                    arrays_.reflex_boxes.emplace_back(at(k));
                }
            }
            arrays_.reflex.build(arrays_.reflex_boxes);
            ticket_.assign(n, 0);
        }

        // Cuts ears until one triangle is left. Corners wait in a queue to be tested; a corner
        // that is no ear is tested again only once a neighbour is cut (its triangle changed) or
        // the queue runs dry, when every corner is queued once more. Only when a whole round cuts
        // nothing is the next kind of ear allowed: a clean convex ear, then a flat one (a point on
        // a straight run), then any corner, after which clean ears are looked for again. The
        // corner after a cut waits for the next round, so that rounds cut every second corner of
        // a long run instead of fanning out from one corner.
        std::vector<std::array<int, 3>> run() {
            std::vector<std::array<int, 3>> out;
            out.reserve(r_.size() - 2);
            std::size_t left = r_.size();
            std::size_t live = 0;
            int kind = 0;
            bool cut_this_round = false;
            queue_round(live);
            while (left > 3) {
                if (queue_empty()) {
                    if (!cut_this_round) {
                        kind = std::min(kind + 1, 2);
                    }
                    cut_this_round = false;
                    queue_round(live);
                }
                const auto [k, ticket] = arrays_.queue[arrays_.queue_head++];
                if (ticket != ticket_[k]) {
                    continue;
                }
                if (kind != 2 && !is_ear(k, kind == 0)) {
                    continue;
                }
                const std::size_t a = prev_[k];
                const std::size_t c = next_[k];
                out.push_back({r_[a], r_[k], r_[c]});
                remove(k);
                --left;
                live = a;
                cut_this_round = true;
                if (kind == 2) {
                    kind = 0;
                    clear_queue();
                    continue;
                }
                enqueue(a);
                enqueue(c);
            }
            out.push_back({r_[prev_[live]], r_[live], r_[next_[live]]});
            return out;
        }

    private:
        const Eigen::Vector2d& at(std::size_t k) const { return c_.points_[r_[k]]; }

        // Whether the corner at k is an ear: convex (or, unless `clean`, flat) with no other
        // vertex in its triangle. A clean ear also counts vertices on the triangle's sides; vertices
        // at a corner's position (the two ends of a bridge, a point where holes touch) do not count.
        bool is_ear(std::size_t k, bool clean) const {
            const std::size_t a = prev_[k];
            const std::size_t c = next_[k];
            const double turn = c_.cross(r_[a], r_[k], r_[c]);
            if (clean ? !(turn > c_.eps_) : !(turn >= -c_.eps_)) {
                return false;
            }
            const Eigen::Vector2d& pa = at(a);
            const Eigen::Vector2d& pb = at(k);
            const Eigen::Vector2d& pc = at(c);
            const double limit = clean ? -c_.eps_ : c_.eps_;
            const auto inside = [&](std::size_t i) {
                const Eigen::Vector2d& p = at(i);
                if (p == pa || p == pb || p == pc) {
                    return false;
                }
                return orient(pa, pb, p) >= limit && orient(pb, pc, p) >= limit && orient(pc, pa, p) >= limit;
            };
            const near_triangle ear(pa, pb, pc, c_.eps_);
            return arrays_.reflex.search(
                [&](const Eigen::AlignedBox2d& box) { return ear.meets(box); },
                [&](std::size_t item) {
                    const std::size_t i = arrays_.reflex_corner[item];
                    return i == k || !inside(i);
                });
        }

        // Queues the corner behind every corner queued so far; an earlier place in the queue
        // becomes stale.
        void enqueue(std::size_t k) {
            // An empty queue starts again at the front of its array, so that the array holds no
            // more than the corners of one round and the neighbours of its cuts.
            if (queue_empty()) {
                clear_queue();
            }
            arrays_.queue.emplace_back(k, ++ticket_[k]);
        }

        bool queue_empty() const { return arrays_.queue_head == arrays_.queue.size(); }

        void clear_queue() {
            arrays_.queue.clear();
            arrays_.queue_head = 0;
        }

        // Every live corner, around the ring from `start`.
        void queue_round(std::size_t start) {
            std::size_t k = start;
            do {
                enqueue(k);
                k = next_[k];
            } while (k != start);
        }

        // Cuts the corner off; its neighbours leave the reflex set once they are convex.
        void remove(std::size_t k) {
            ++ticket_[k];
            leave_reflex(k);
            const std::size_t a = prev_[k];
            const std::size_t c = next_[k];
            next_[a] = c;
            prev_[c] = a;
            for (const std::size_t j : {a, c}) {
                if (!(c_.cross(r_[prev_[j]], r_[j], r_[next_[j]]) < -c_.eps_)) {
                    leave_reflex(j);
                }
            }
        }

        void leave_reflex(std::size_t k) {
            if (arrays_.reflex_item[k] != no_item) {
                arrays_.reflex.remove(arrays_.reflex_item[k]);
            }
        }

        const clipper& c_;
        const ring& r_;
        cutting_arrays& arrays_;
        std::vector<std::size_t>& prev_;
        std::vector<std::size_t>& next_;
        // A queued corner is tested only when its ticket is still the corner's latest.
        std::vector<std::uint64_t>& ticket_;
    };

    std::vector<std::array<int, 3>> clip(const ring& r) const {
        if (r.size() < 3) {
            return {};
        }
        return cutting(*this, r).run();
    }

    cutting_arrays& arrays_;
    std::vector<Eigen::Vector2d> points_;
    std::vector<ring> rings_;
    double eps_ = 0.0;
};

// A lone outline of three corners: the one triangle the clipper makes of it, without its working
// lists, which cost more than such a face itself; meshes are made of such faces. As from the
// clipper, a triangle with a repeated corner gives nothing, and the triangle starts at the corner
// the clipper starts it at.
void lone_triangle(const std::vector<Eigen::Vector2d>& t, std::vector<std::array<int, 3>>& out) {
    if (!(t[1] != t[0] && t[2] != t[1] && !(t[0] == t[2]))) {
        return;
    }
    double twice = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& p = t[i];
        const auto& q = t[(i + 1) % 3];
        twice += p.x() * q.y() - q.x() * p.y();
    }
    out.push_back(twice / 2.0 >= 0.0 ? std::array<int, 3>{2, 0, 1} : std::array<int, 3>{0, 1, 2});
}

} // namespace

std::vector<std::array<int, 3>> ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops) {
    std::vector<std::array<int, 3>> out;
    ear_clip(loops, out);
    return out;
}

void ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops, std::vector<std::array<int, 3>>& out) {
    cutting_arrays arrays;
    ear_clip(loops, out, arrays);
}

void ear_clip(const std::vector<std::vector<Eigen::Vector2d>>& loops, std::vector<std::array<int, 3>>& out,
              cutting_arrays& arrays) {
    if (loops.size() == 1 && loops.front().size() == 3) {
        out.clear();
        lone_triangle(loops.front(), out);
        return;
    }
    out = clipper(loops, arrays).run();
}

} // namespace kestrum::geom::polyhedral
