/*
 * Turns three shared points into one closed polygonal face of a shell, and skips triples that span
 * no area.
 */
#include "construction/triangle.h"

#include <Eigen/Geometry>

#include "kestrum/profile_helpers.h"

namespace kestrum::geom::impl {

void triangle(const std::shared_ptr<taxonomy::shell>& shell, const std::shared_ptr<taxonomy::point3>& a,
              const std::shared_ptr<taxonomy::point3>& b, const std::shared_ptr<taxonomy::point3>& c) {
    const Eigen::Vector3d& pa = a->ccomponents();
    const Eigen::Vector3d n = (b->ccomponents() - pa).cross(c->ccomponents() - pa);
    // The comparison with zero is exact: two coincident points give a zero cross product and add
    // nothing, while a very thin sliver can still become a face.
    if (n.squaredNorm() == 0.0) {
        return;
    }
    std::vector<std::shared_ptr<taxonomy::point3>> points{a, b, c};
    if (c != a) {
        points.push_back(a);
    }
    auto boundary = polygon_from_points(points, true);
    boundary->closed = true;
    auto f = taxonomy::make<taxonomy::face>();
    f->children.push_back(std::move(boundary));
    shell->children.push_back(std::move(f));
}

} // namespace kestrum::geom::impl
