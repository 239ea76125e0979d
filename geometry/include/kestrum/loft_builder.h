#pragma once

// Lofts built from planar cross sections standing along an alignment directrix: the sections
// are interpolated between their neighbours and placed in space at sampled distances.

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "kestrum/express.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy/function_items.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum {
class logger;
}

namespace kestrum::geom {

// One profile standing at a distance along the directrix.
struct cross_section {
    double distance = 0.0;
    // A face or a loop in the section's own coordinates.
    std::shared_ptr<taxonomy::geom_item> profile;
    // Added to the interpolated profile coordinates.
    Eigen::Vector3d offset = Eigen::Vector3d::Zero();
    // When present, its third column is the direction of the section's local y axis.
    std::optional<Eigen::Matrix3d> orientation;
    // With an orientation: replaces the directrix tangent when the local x axis is derived.
    std::optional<Eigen::Vector3d> reference_direction;

    bool operator<(const cross_section& other) const { return distance < other.distance; }
};

// A loft of placed sections between the first and the last cross section (limited to the
// directrix's domain), sampled within the mesher deflections. Null, after a warning on `log`,
// when the domain is empty or two neighbouring profiles cannot be blended. Throws
// std::runtime_error for fewer than two cross sections, a null directrix, profiles that cannot
// correspond, and a first pair of cross sections at one distance. The cross sections are only read.
std::shared_ptr<taxonomy::loft> make_loft(const settings& s, express::base instance,
                                          const std::shared_ptr<taxonomy::function_item>& directrix,
                                          std::vector<cross_section>& sections, kestrum::logger& log);

// The placed point lists of a face's loops (in order) or of a loop; empty for anything else.
std::vector<std::vector<Eigen::Vector3d>> section_points(const std::shared_ptr<taxonomy::geom_item>& item);

} // namespace kestrum::geom
