#pragma once

// Placements of the stand-in mapping: axis placements, chains of local placements and the
// transformation operators of mapped items, as 4x4 matrices in metres (`length_unit` is the size of
// the file's length unit in metres).

#include "kestrum/express.h"

#include <Eigen/Core>

namespace kestrum::geom::standin {

// An IfcAxis2Placement3D or IfcAxis2Placement2D.
Eigen::Matrix4d axis_placement(const express::entity& placement, double length_unit);

// An IfcLocalPlacement with everything it is placed relative to; a chain that runs on for more
// links than any model nests is refused.
Eigen::Matrix4d local_placement(const express::entity& placement, double length_unit);

// An IfcCartesianTransformationOperator3D, uniform or not.
Eigen::Matrix4d transformation_operator(const express::entity& op, double length_unit);

} // namespace kestrum::geom::standin
