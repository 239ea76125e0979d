/*
 * Reduces a trimmed curve to a basis curve and parameters on it. Callers ask is_straight first,
 * because a straight segment may have no basis at all and basis_curve would throw; otherwise they
 * find the basis and turn each trim into a number with curve_parameter. Absent points and
 * placements are reported as null, unusable trims and bases as exceptions.
 */
#include "construction/curve_trims.h"

#include <cmath>
#include <stdexcept>

#include <Eigen/LU>

namespace kestrum::geom::impl {

using namespace taxonomy;

const point3* trim_point(const trim& t) {
    const auto* p = std::get_if<std::shared_ptr<point3>>(&t);
    return p ? p->get() : nullptr;
}

bool is_straight(const trimmed_curve& c) {
    return (!c.basis || c.basis->kind() == kinds::line) && trim_point(c.start) && trim_point(c.end);
}

const curve& basis_curve(const trimmed_curve& c) {
    const item* current = c.basis.get();
    // Nested trims are followed iteratively; a cycle of trimmed curves is not expected in data,
    // but the depth is bounded all the same so that one cannot hang the caller.
    for (std::size_t depth = 0; current && depth < 1024; ++depth) {
        if (const auto* nested = dynamic_cast<const trimmed_curve*>(current)) {
            current = nested->basis.get();
            continue;
        }
        if (const auto* found = dynamic_cast<const curve*>(current)) {
            return *found;
        }
        break;
    }
    throw std::runtime_error("Unsupported curve basis");
}

const Eigen::Matrix4d* placement_of(const geom_item& item) {
    return item.matrix ? item.matrix->components_.get() : nullptr;
}

double curve_parameter(const item* basis, const trim& t) {
    if (const double* parameter = std::get_if<double>(&t)) {
        return *parameter;
    }
    // An empty point pointer falls through to the exception at the end.
    if (std::holds_alternative<std::shared_ptr<point3>>(t)) {
        const auto* c = dynamic_cast<const curve*>(basis);
        if (!c) {
            throw std::runtime_error("Point projection not implemented on this geometry type");
        }
        const point3* p = trim_point(t);
        if (p) {
            Eigen::Vector3d q = p->ccomponents();
            // The trim point is given outside the curve's placement, so the inverse takes it back
            // to the local frame.
            if (const Eigen::Matrix4d* m = placement_of(*c)) {
                q = transform_point(m->inverse(), q);
            }
            switch (c->kind()) {
            case kinds::bspline_curve:
                throw std::runtime_error("Cartesian trim point projection is not implemented for B-spline curves");
            case kinds::line:
                return q.z();
            case kinds::circle:
                // The angle lies between -pi and pi; callers bring the two ends into order.
                return std::atan2(q.y(), q.x());
            case kinds::ellipse: {
                const auto& e = static_cast<const ellipse&>(*c);
                // Dividing by the radii yields the curve parameter, not the geometric angle: with
                // radii 4 and 2, the point (2.828, 1.414) gives 0.785, not 0.464.
                return std::atan2(q.y() / e.radius2, q.x() / e.radius);
            }
            default:
                break;
            }
        }
    }
    throw std::runtime_error("Unbounded or unsupported curve trim");
}

} // namespace kestrum::geom::impl
