#pragma once

// The boundary of a planar face with holes as half-edges, the form in which holes are joined to the
// outline: each half-edge runs one way with the face on its left, the outline's counter-clockwise,
// the holes' clockwise, and a bridge between two loops once each way.

#include "polyhedral/box_tree.h"

#include <Eigen/Core>

#include <cstddef>
#include <vector>

namespace kestrum::geom::polyhedral {

class face_boundary {
public:
    static constexpr int none = -1;

    // The loops' half-edges, outline first: loop 0 is `outline`, loop h + 1 is holes[h]. Points at
    // the same place are one corner of the boundary where they lie in `touching_region`, the box that
    // holds every hole: only there can loops touch.
    face_boundary(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& outline,
                  const std::vector<std::vector<int>>& holes, const Eigen::AlignedBox2d& touching_region);

    const std::vector<Eigen::Vector2d>& points() const { return points_; }
    std::size_t size() const { return from_.size(); }
    // How many half-edges the loops gave; those are the items of `edges()`, and the half-edges added
    // later come after them.
    std::size_t given() const { return given_; }
    int from(int edge) const { return from_[edge]; }
    int to(int edge) const { return to_[edge]; }
    int loop(int edge) const { return loop_[edge]; }
    // The point that stands for every point at the same place as `point`: the first of them.
    int site(int point) const { return site_[point]; }
    bool same_site(int a, int b) const { return site_[a] == site_[b]; }

    // The tree of the given half-edges' boxes. A given half-edge's item also finds the half-edges
    // added through it: a box grows to hold them.
    box_tree& edges() { return edges_; }
    // The half-edges found through the item of the given half-edge `item`: itself first, then each
    // one added through it, until `none`.
    int next_through_item(int edge) const { return next_through_item_[edge]; }

    // Shortens `edge` to end at `point` and adds the rest of it as a new half-edge from there, found
    // through `item`, the given half-edge the pieces are part of.
    void split(int edge, int point, int item);
    // Adds a half-edge from one point to another, found through `item` (whose box grows to hold it)
    // and counted in the loop of `item`.
    void add(int from, int to, int item);

private:
    void add_edge(int from, int to, int loop, int item);

    const std::vector<Eigen::Vector2d>& points_;
    std::vector<int> from_;
    std::vector<int> to_;
    std::vector<int> loop_;
    std::vector<int> next_through_item_;
    std::vector<int> last_through_item_;
    std::vector<int> site_;
    std::size_t given_ = 0;
    box_tree edges_;
};

} // namespace kestrum::geom::polyhedral
