#pragma once

// Planar outlines from point lists: loops of straight edges, profiles with rounded corners, and
// the removal of duplicate points.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom {

// One corner of a profile; a radius that is absent, zero or negative leaves the corner sharp.
struct profile_point {
    Eigen::Vector2d point = Eigen::Vector2d::Zero();
    std::optional<double> radius;
};

// A profile corner with the edge that ends at it and the edge that starts at it.
struct profile_point_with_edges {
    Eigen::Vector2d point = Eigen::Vector2d::Zero();
    std::optional<double> radius;
    std::shared_ptr<taxonomy::edge> previous;
    std::shared_ptr<taxonomy::edge> next;
};

// A loop of straight edges from each point to the next, sharing the given point objects. No
// closing edge is added: pass the first point again at the end to close the outline.
std::shared_ptr<taxonomy::loop> polygon_from_points(const std::vector<std::shared_ptr<taxonomy::point3>>& points,
                                                    bool exterior);

// Removes, in place, points closer than |tolerance| to their neighbour until none is left. An open
// list keeps its end point; a closed list also compares its last point with its first.
void remove_duplicate_points_from_loop(std::vector<std::shared_ptr<taxonomy::point3>>& points, bool closed,
                                       double tolerance);

// A closed outline in the plane z = 0 through the placed points, with a circular arc at every
// corner whose radius fits: corners whose rounding would not fit their edges (half an edge when
// its other corner is rounded too) or that are straight stay sharp. A rounding that takes all the
// room of an edge fits (a radius of half an edge makes a stadium of a rectangle): the tangent
// points on that edge meet, and the straight edge left without length is dropped.
std::shared_ptr<taxonomy::loop> profile_helper(const std::shared_ptr<taxonomy::matrix4>& placement,
                                               const std::vector<profile_point>& points);

} // namespace kestrum::geom

// Merges exactly equal neighbours of a tagged point list, uniting their tags. Tag k belongs to
// point k modulo the number of points. The last and the first point are never compared.
std::pair<std::vector<std::shared_ptr<kestrum::geom::taxonomy::point3>>, std::vector<std::set<std::string>>>
remove_duplicate_points_from_loop(const std::vector<std::shared_ptr<kestrum::geom::taxonomy::point3>>& points,
                                  const std::vector<std::string>& tags);
