/*
 * Finds the corners that lie on the inside of another edge, within the tolerance, and splits those
 * edges there. A first pass only collects the cuts, searching the boundary's edges with a small
 * box around each corner, so nothing changes while the search runs. The cuts are then sorted by
 * edge and by position, and a second pass applies them from each edge's start to its end.
 */
#include "polyhedral/corner_splitting.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <vector>

namespace kestrum::geom::polyhedral {
namespace {

struct cut {
    // The edge's number from before any splitting.
    int edge;
    // How far along the edge the corner lies, in units of the edge's squared length.
    double along;
    int point;
    // The point number settles ties between corners at the same position along an edge.
    bool operator<(const cut& other) const {
        return std::tie(edge, along, point) < std::tie(other.edge, other.along, other.point);
    }
};

} // namespace

void split_at_touching_corners(face_boundary& boundary, const Eigen::AlignedBox2d& touching_region, double tolerance) {
    const auto& points = boundary.points();
    const auto given = static_cast<int>(boundary.given());
    std::vector<cut> cuts;
    for (int e = 0; e < given; ++e) {
        // Each place is looked up once, through the point that stands for it.
        const int corner = boundary.from(e);
        const Eigen::Vector2d& p = points[corner];
        if (boundary.site(corner) != corner || !p.allFinite() || !touching_region.contains(p)) {
            continue;
        }
        const Eigen::Vector2d margin = Eigen::Vector2d::Constant(tolerance);
        const Eigen::AlignedBox2d near(p - margin, p + margin);
        boundary.edges().search([&](const Eigen::AlignedBox2d& box) { return box.intersects(near); },
                                [&](std::size_t item) {
                                    const int edge = static_cast<int>(item);
                                    // A corner at one of the edge's own ends has nothing to split;
                                    // returning true lets the search go on.
                                    if (boundary.same_site(corner, boundary.from(edge)) ||
                                        boundary.same_site(corner, boundary.to(edge))) {
                                        return true;
                                    }
                                    const Eigen::Vector2d& a = points[boundary.from(edge)];
                                    const Eigen::Vector2d& b = points[boundary.to(edge)];
                                    const Eigen::Vector2d d = b - a;
                                    const double length = d.norm();
                                    // This is distance along the edge times its length, hence the
                                    // tolerance scaled by length below. For an edge from (0, 0) to
                                    // (4, 0) and a corner at (1, 0.001), it is 4, stored as 4 / 16
                                    // = 0.25; `orient` gives 0.004, which a tolerance of 0.01
                                    // accepts, being under 0.04.
                                    const double along = (p - a).dot(d);
                                    // Strictly between the ends, farther than the tolerance from either.
                                    const double end_margin = tolerance * length;
                                    if (length > 0 && along > end_margin && along < length * length - end_margin &&
                                        std::abs(orient(a, b, p)) <= tolerance * length) {
                                        cuts.push_back({edge, along / (length * length), corner});
                                    }
                                    return true;
                                });
    }
    std::sort(cuts.begin(), cuts.end());
    int piece = face_boundary::none;
    for (std::size_t i = 0; i < cuts.size(); ++i) {
        if (i == 0 || cuts[i].edge != cuts[i - 1].edge) {
            piece = cuts[i].edge;
        }
        // After a cut, the remainder of the edge is taken to be the boundary's last edge, so the
        // next cut, which lies farther along, goes to that piece and not to the original number.
        boundary.split(piece, cuts[i].point, cuts[i].edge);
        piece = static_cast<int>(boundary.size()) - 1;
    }
}

} // namespace kestrum::geom::polyhedral
