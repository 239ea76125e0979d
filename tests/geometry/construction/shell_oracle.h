#pragma once

// What the tests ask of a shell of triangles: its signed volume and the number of its faces.

#include <memory>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "kestrum/taxonomy.h"

namespace kestrum::geom::curve_test {

// The volume enclosed by the shell's faces, positive when they face outward. Each loop is read
// as the fan of its edges' start points; a loop flagged as a hole is taken away (cap holes run
// like their outer boundary). Placements are not applied.
inline double signed_volume(const taxonomy::shell& s) {
    double six = 0.0;
    for (const auto& f : s.children) {
        for (const auto& l : f->children) {
            const auto& edges = l->children;
            const auto at = [&](std::size_t i) {
                return std::get<std::shared_ptr<taxonomy::point3>>(edges[i]->start)->ccomponents();
            };
            const double sign = l->exterior.value_or(true) ? 1.0 : -1.0;
            for (std::size_t i = 1; i + 1 < edges.size(); ++i) {
                six += sign * at(0).dot(at(i).cross(at(i + 1)));
            }
        }
    }
    return six / 6.0;
}

// The outward normal of a triangle face, not normalised.
inline Eigen::Vector3d face_normal(const taxonomy::face& f) {
    const auto& edges = f.children.front()->children;
    const auto at = [&](std::size_t i) {
        return std::get<std::shared_ptr<taxonomy::point3>>(edges[i]->start)->ccomponents();
    };
    return (at(1) - at(0)).cross(at(2) - at(0));
}

} // namespace kestrum::geom::curve_test
