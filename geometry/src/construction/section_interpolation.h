#pragma once

// The section of a loft at one directrix parameter, blended between the two cross sections
// around it.

#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "kestrum/function_item_evaluator.h"
#include "kestrum/loft_builder.h"

namespace kestrum::geom::impl {

// What make_loft prepares for the interpolation; read only.
struct loft_context {
    // The sorted distances followed by +∞.
    std::vector<double> distances;
    // Sorted, with compatible profiles.
    std::vector<cross_section> sections;
    kestrum::logger* log = nullptr;
    express::base instance;
    // The directrix placement at each cross section; empty when no section has an orientation.
    std::vector<Eigen::Matrix4d> frames;
    const settings* conversion = nullptr;
    const function_item_evaluator* evaluator = nullptr;
};

// The axes of a profile at a directrix placement: its x, its y and its normal.
Eigen::Matrix3d section_frame(const std::optional<Eigen::Matrix3d>& orientation,
                              const std::optional<Eigen::Vector3d>& reference, const Eigen::Matrix4d& m);

// The placed section at parameter u; v is the next sample parameter or +∞. Null, after a warning,
// when the two profiles around u do not correspond.
std::shared_ptr<taxonomy::geom_item> interpolate_section(const loft_context& context, double u, double v);

} // namespace kestrum::geom::impl
