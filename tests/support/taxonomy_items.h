#pragma once

#include <memory>

#include "kestrum/taxonomy.h"

namespace kestrum::test {

// A placement that moves by (x, y, z).
inline std::shared_ptr<geom::taxonomy::matrix4> moved(double x, double y, double z) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.col(3) << x, y, z, 1.0;
    return geom::taxonomy::make<geom::taxonomy::matrix4>(m);
}

inline std::shared_ptr<geom::taxonomy::circle> make_circle(double radius,
                                                            std::shared_ptr<geom::taxonomy::matrix4> placement = {}) {
    auto c = geom::taxonomy::make<geom::taxonomy::circle>();
    c->radius = radius;
    c->matrix = std::move(placement);
    return c;
}

// A container of class C over the given children, in order.
template <typename C, typename... Children>
std::shared_ptr<C> holding(Children... children) {
    auto c = geom::taxonomy::make<C>();
    (c->children.push_back(children), ...);
    return c;
}

} // namespace kestrum::test
