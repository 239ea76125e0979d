#include "polyhedral/piece_walking.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <tuple>

namespace kestrum::geom::polyhedral {
namespace {

constexpr int none = face_boundary::none;

// A half-edge seen from a corner it starts or ends at.
struct spoke {
    // Its direction away from the corner.
    double angle;
    bool leaving;
    int edge;
    bool operator<(const spoke& other) const {
        return std::tie(angle, leaving, edge) < std::tie(other.angle, other.leaving, other.edge);
    }
};

class walker {
public:
    explicit walker(const face_boundary& b) : b_(b), after_(b.size(), none) {
        const std::size_t points = b.points().size();
        leaving_start_.assign(points + 1, 0);
        arriving_start_.assign(points + 1, 0);
        const auto edges = static_cast<int>(b.size());
        for (int e = 0; e < edges; ++e) {
            ++leaving_start_[b.site(b.from(e)) + 1];
            ++arriving_start_[b.site(b.to(e)) + 1];
        }
        for (std::size_t p = 0; p < points; ++p) {
            leaving_start_[p + 1] += leaving_start_[p];
            arriving_start_[p + 1] += arriving_start_[p];
        }
        leaving_.resize(b.size());
        arriving_.resize(b.size());
        std::vector<int> leaving_at(leaving_start_.begin(), leaving_start_.end() - 1);
        std::vector<int> arriving_at(arriving_start_.begin(), arriving_start_.end() - 1);
        for (int e = 0; e < edges; ++e) {
            leaving_[leaving_at[b.site(b.from(e))]++] = e;
            arriving_[arriving_at[b.site(b.to(e))]++] = e;
        }
        for (std::size_t p = 0; p < points; ++p) {
            link_around(static_cast<int>(p));
        }
    }

    std::vector<std::vector<int>> pieces(double slack) const {
        std::vector<std::vector<int>> out;
        std::vector<bool> walked(b_.size(), false);
        std::vector<int> ring;
        for (std::size_t start = 0; start < b_.size(); ++start) {
            ring.clear();
            for (int e = static_cast<int>(start); e != none && !walked[e]; e = after_[e]) {
                walked[e] = true;
                ring.push_back(b_.from(e));
            }
            tidy(ring);
            if (ring.size() >= 3 && twice_area(ring) > slack) {
                out.push_back(ring);
            }
        }
        return out;
    }

private:
    // Links each half-edge arriving at the corner to the one leaving it next clockwise. Around the
    // corner counter-clockwise, the face lies between a leaving half-edge and the arriving one after
    // it; half-edges in one direction are put in the order that keeps leaving and arriving ones
    // alternating: a bridge arrives before it leaves again (the face on both sides), two holes'
    // shared edge leaves before it arrives (the face on neither side).
    void link_around(int site) {
        const int first_leaving = leaving_start_[site];
        const int leaving_count = leaving_start_[site + 1] - first_leaving;
        const int first_arriving = arriving_start_[site];
        const int arriving_count = arriving_start_[site + 1] - first_arriving;
        if (leaving_count == 0 && arriving_count == 0) {
            return;
        }
        if (leaving_count == 1 && arriving_count == 1) {
            after_[arriving_[first_arriving]] = leaving_[first_leaving];
            return;
        }
        const Eigen::Vector2d& at = b_.points()[site];
        const auto angle_to = [&](int point) {
            const Eigen::Vector2d d = b_.points()[point] - at;
            const double a = std::atan2(d.y(), d.x());
            // A corner not a number goes first, so that the order stays a strict one.
            return std::isnan(a) ? -4.0 : a;
        };
        spokes_.clear();
        for (int i = 0; i < leaving_count; ++i) {
            const int e = leaving_[first_leaving + i];
            spokes_.push_back({angle_to(b_.to(e)), true, e});
        }
        for (int i = 0; i < arriving_count; ++i) {
            const int e = arriving_[first_arriving + i];
            spokes_.push_back({angle_to(b_.from(e)), false, e});
        }
        std::sort(spokes_.begin(), spokes_.end());
        // The runs of spokes in one direction, and the excess of leaving over arriving ones up to
        // the end of each run; the walk round starts after the run where that excess is least, so
        // that it never falls below where it started.
        runs_.clear();
        int excess = 0;
        int least = 0;
        std::size_t start = 0;
        for (std::size_t i = 0; i < spokes_.size(); ++i) {
            excess += spokes_[i].leaving ? 1 : -1;
            if (i + 1 == spokes_.size() || spokes_[i + 1].angle != spokes_[i].angle) {
                runs_.push_back(i + 1);
                if (excess < least) {
                    least = excess;
                    start = runs_.size();
                }
            }
        }
        ordered_leaving_.clear();
        ordered_arriving_.clear();
        const std::size_t run_count = runs_.size();
        int open = 0;
        for (std::size_t r = 0; r < run_count; ++r) {
            const std::size_t run = (start + r) % run_count;
            const std::size_t begin = run == 0 ? 0 : runs_[run - 1];
            const std::size_t end = runs_[run];
            // Within a run, the arriving spokes come first in the sorted order.
            std::size_t next_arriving = begin;
            std::size_t next_leaving = begin;
            while (next_leaving < end && !spokes_[next_leaving].leaving) {
                ++next_leaving;
            }
            const std::size_t arriving_end = next_leaving;
            while (next_arriving < arriving_end || next_leaving < end) {
                const bool take_leaving = next_leaving < end && (open <= 0 || next_arriving == arriving_end);
                if (take_leaving) {
                    ordered_leaving_.push_back(spokes_[next_leaving++].edge);
                    ++open;
                } else {
                    ordered_arriving_.push_back(spokes_[next_arriving++].edge);
                    --open;
                }
            }
        }
        const std::size_t pairs = std::min(ordered_leaving_.size(), ordered_arriving_.size());
        for (std::size_t k = 0; k < pairs; ++k) {
            after_[ordered_arriving_[k]] = ordered_leaving_[k];
        }
    }

    // Leaves out a corner at the same place as the one before it, and the tip of a run out and
    // straight back, until neither is left, around the ring's end too.
    void tidy(std::vector<int>& ring) const {
        std::size_t kept = 0;
        for (const int p : ring) {
            ring[kept++] = p;
            while (true) {
                if (kept >= 2 && b_.same_site(ring[kept - 1], ring[kept - 2])) {
                    --kept;
                } else if (kept >= 3 && b_.same_site(ring[kept - 1], ring[kept - 3])) {
                    kept -= 2;
                } else {
                    break;
                }
            }
        }
        ring.resize(kept);
        std::size_t first = 0;
        while (ring.size() - first >= 3) {
            const std::size_t last = ring.size() - 1;
            if (b_.same_site(ring[first], ring[last])) {
                ring.pop_back();
            } else if (b_.same_site(ring[last - 1], ring[first])) {
                ring.resize(ring.size() - 2);
            } else if (b_.same_site(ring[last], ring[first + 1])) {
                first += 2;
            } else {
                break;
            }
        }
        ring.erase(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(first));
    }

    double twice_area(const std::vector<int>& ring) const {
        const auto& points = b_.points();
        double twice = 0.0;
        for (std::size_t i = 0; i < ring.size(); ++i) {
            const Eigen::Vector2d& p = points[ring[i]];
            const Eigen::Vector2d& q = points[ring[(i + 1) % ring.size()]];
            twice += p.x() * q.y() - q.x() * p.y();
        }
        return twice;
    }

    const face_boundary& b_;
    // The half-edge each one goes on along.
    std::vector<int> after_;
    // Per place, the half-edges leaving it and arriving at it.
    std::vector<int> leaving_start_;
    std::vector<int> arriving_start_;
    std::vector<int> leaving_;
    std::vector<int> arriving_;
    std::vector<spoke> spokes_;
    std::vector<std::size_t> runs_;
    std::vector<int> ordered_leaving_;
    std::vector<int> ordered_arriving_;
};

} // namespace

std::vector<std::vector<int>> walk_pieces(const face_boundary& boundary, double slack) {
    return walker(boundary).pieces(slack);
}

} // namespace kestrum::geom::polyhedral
