#pragma once

// Profiles and lofts for the loft tests.

#include <memory>
#include <string>
#include <vector>

#include "geometry/construction/curve_items.h"
#include "kestrum/profile_helpers.h"

namespace kestrum::geom::curve_test {

// A loop of straight edges through the corners, closed back to the first corner when `closed`.
inline std::shared_ptr<loop> polyline(const std::vector<Eigen::Vector3d>& corners, bool closed = true) {
    std::vector<std::shared_ptr<point3>> points;
    for (const auto& c : corners) {
        points.push_back(make<point3>(c));
    }
    if (closed) {
        points.push_back(points.front());
    }
    auto l = polygon_from_points(points, true);
    l->exterior.reset();
    return l;
}

// The square of the given side centred on (0, 0, z), counter-clockwise seen from +z.
inline std::shared_ptr<loop> square(double side, double z = 0.0) {
    const double h = side / 2;
    return polyline({{-h, -h, z}, {h, -h, z}, {h, h, z}, {-h, h, z}});
}

inline std::shared_ptr<face> face_of(std::vector<std::shared_ptr<loop>> loops) {
    auto f = make<face>();
    f->children = std::move(loops);
    return f;
}

inline std::shared_ptr<loft> loft_of(std::vector<std::shared_ptr<geom_item>> sections) {
    auto l = make<loft>();
    l->children = std::move(sections);
    return l;
}

// An open polyline along x with one tag per vertex.
inline std::shared_ptr<loop> tagged(const std::vector<double>& xs, const std::vector<std::string>& tags,
                                    double z = 0.0) {
    std::vector<Eigen::Vector3d> corners;
    for (double x : xs) {
        corners.emplace_back(x, 0.0, z);
    }
    auto l = polyline(corners, false);
    l->vertex_tags = tags;
    return l;
}

} // namespace kestrum::geom::curve_test
