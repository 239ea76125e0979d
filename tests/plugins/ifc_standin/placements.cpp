/*
 * Builds 4x4 matrices for column vectors from IFC placements, with the axes in the first three
 * columns and the origin in metres in the fourth. Axes given in the file are made unit length and
 * square to each other, and one that cannot be throws instead of spreading NaN. local_placement
 * multiplies the results of axis_placement along a chain, while transformation_operator also
 * scales the axes.
 */
#include "ifc_standin/placements.h"

#include "ifc_standin/ifc_reading.h"

#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>

namespace kestrum::geom::standin {
namespace {

// Placements nest a few levels deep (site, building, storey, element, sub-element); a longer
// chain is a cycle or a damaged file.
constexpr int max_placement_depth = 256;

// The axes are stored as given, without normalising, because transformation_operator passes scaled
// ones.
Eigen::Matrix4d frame(const Eigen::Vector3d& x, const Eigen::Vector3d& y, const Eigen::Vector3d& z,
                      const Eigen::Vector3d& origin) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 1>(0, 0) = x;
    m.block<3, 1>(0, 1) = y;
    m.block<3, 1>(0, 2) = z;
    m.block<3, 1>(0, 3) = origin;
    return m;
}

Eigen::Vector3d unit(const Eigen::Vector3d& v, const char* what) {
    const double n = v.norm();
    // The negated comparison also catches a NaN length, which a test for n <= 0 would let through.
    if (!(n > 0.0) || !std::isfinite(n)) {
        throw std::runtime_error(std::string("Degenerate ") + what);
    }
    return v / n;
}

// The x axis: the reference direction (or the default one) made square to z.
Eigen::Vector3d first_axis(const Eigen::Vector3d& z, const express::base& reference) {
    Eigen::Vector3d v;
    if (!reference.expired()) {
        v = direction(reference);
    } else {
        // The default is x, unless z itself lies along x in either sense; then x minus its part
        // along z would be zero, so the z unit vector is used.
        v = std::abs(z.x()) > 1.0 - 1e-9 && std::abs(z.y()) < 1e-9 && std::abs(z.z()) < 1e-9 ? Eigen::Vector3d::UnitZ()
                                                                                              : Eigen::Vector3d::UnitX();
    }
    // For z = (0, 0, 1) and a reference of (1, 0, 1) this gives (1, 0, 0). A reference along that
    // z leaves a zero vector and throws.
    return unit(v - v.dot(z) * z, "placement axes");
}

Eigen::Matrix4d placement_3d(const express::entity& p, double length_unit) {
    const Eigen::Vector3d origin = point(p.get_value<express::base>("Location"), length_unit);
    const express::base axis = optional_instance(p, "Axis");
    const Eigen::Vector3d z = axis.expired() ? Eigen::Vector3d::UnitZ() : unit(direction(axis), "placement axis");
    const Eigen::Vector3d x = first_axis(z, optional_instance(p, "RefDirection"));
    // z and x are unit length and square to each other, so their cross product is a unit y that
    // makes the frame right-handed.
    return frame(x, z.cross(x), z, origin);
}

Eigen::Matrix4d placement_2d(const express::entity& p, double length_unit) {
    const Eigen::Vector3d origin = point(p.get_value<express::base>("Location"), length_unit);
    const Eigen::Vector3d x = first_axis(Eigen::Vector3d::UnitZ(), optional_instance(p, "RefDirection"));
    return frame(x, Eigen::Vector3d::UnitZ().cross(x), Eigen::Vector3d::UnitZ(), origin);
}

} // namespace

Eigen::Matrix4d axis_placement(const express::entity& placement, double length_unit) {
    if (is_exactly(placement, "IfcAxis2Placement3D")) {
        return placement_3d(placement, length_unit);
    }
    if (is_exactly(placement, "IfcAxis2Placement2D")) {
        return placement_2d(placement, length_unit);
    }
    unsupported(placement);
}

Eigen::Matrix4d local_placement(const express::entity& placement, double length_unit) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    express::entity at = placement;
    for (int depth = 0; !at.expired(); ++depth) {
        // Counts links, not levels left: a chain of 256 passes and the 257th link throws, which
        // also ends a cycle.
        if (depth == max_placement_depth) {
            throw std::runtime_error("Local placements nested too deeply");
        }
        if (!is_exactly(at, "IfcLocalPlacement")) {
            unsupported(at);
        }
        // The walk goes from the innermost placement outwards, so each parent multiplies from the
        // left. An element at (1, 0, 0) on an unrotated storey at (0, 0, 3) ends up at (1, 0, 3).
        m = axis_placement(at.get_value<express::base>("RelativePlacement"), length_unit) * m;
        at = optional_instance(at, "PlacementRelTo");
    }
    return m;
}

Eigen::Matrix4d transformation_operator(const express::entity& op, double length_unit) {
    const bool non_uniform = is_exactly(op, "IfcCartesianTransformationOperator3DnonUniform");
    if (!non_uniform && !is_exactly(op, "IfcCartesianTransformationOperator3D")) {
        unsupported(op);
    }
    const express::base axis3 = optional_instance(op, "Axis3");
    const Eigen::Vector3d z = axis3.expired() ? Eigen::Vector3d::UnitZ() : unit(direction(axis3), "operator axis");
    const Eigen::Vector3d x = first_axis(z, optional_instance(op, "Axis1"));
    const express::base axis2 = optional_instance(op, "Axis2");
    Eigen::Vector3d v = axis2.expired() ? Eigen::Vector3d::UnitY() : direction(axis2);
    // y starts from Axis2 and not from z cross x, so that its sense survives: an Axis2 of (0, -1,
    // 0) with default x and z gives a mirrored frame.
    const Eigen::Vector3d y = unit(v - v.dot(z) * z - v.dot(x) * x, "operator axes");

    const double scale = op.get_value<double>("Scale", 1.0);
    double scale2 = scale;
    double scale3 = scale;
    // A missing factor falls back to Scale: with Scale 2, no Scale2 and Scale3 0.5 the axes are
    // scaled by 2, 2 and 0.5.
    if (non_uniform) {
        scale2 = op.get_value<double>("Scale2", scale);
        scale3 = op.get_value<double>("Scale3", scale);
    }
    return frame(x * scale, y * scale2, z * scale3, point(op.get_value<express::base>("LocalOrigin"), length_unit));
}

} // namespace kestrum::geom::standin
