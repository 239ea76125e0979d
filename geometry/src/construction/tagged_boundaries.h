#pragma once

// Loft boundaries whose vertices are matched by tag instead of by position.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "kestrum/taxonomy/topology.h"

namespace kestrum {
class logger;
}

namespace kestrum::geom::impl {

// The boundary's vertices (the trims' own points) with one tag set each; the ends of a
// zero-length edge make one vertex with both tags. Throws "Profile vertex and tag counts differ"
// when the tags do not give one tag per vertex position.
std::pair<std::vector<std::shared_ptr<taxonomy::point3>>, std::vector<std::set<std::string>>>
boundary_vertices(const std::shared_ptr<taxonomy::loop>& l, const std::optional<std::vector<std::string>>& tags);

std::set<std::string> all_tags(const std::vector<std::set<std::string>>& sets);

// What the blend of one tagged pair needs from the section interpolation.
struct tagged_blend {
    double t = 0.0;
    // Whether the next sample lies past the upper cross section.
    bool beyond = false;
    Eigen::Matrix3d lower_twist = Eigen::Matrix3d::Identity();
    Eigen::Matrix3d upper_twist = Eigen::Matrix3d::Identity();
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    bool faces = false;
    kestrum::logger* log = nullptr;
    express::base instance;
};

// Blends the tagged pair (a, b) into the section (a face, or the loop being built). False, after
// a warning, when a vertex of one boundary shares no tag with the other.
bool blend_tagged_pair(const tagged_blend& blend, const std::shared_ptr<taxonomy::loop>& a,
                       const std::shared_ptr<taxonomy::loop>& b, taxonomy::geom_item& section);

} // namespace kestrum::geom::impl
