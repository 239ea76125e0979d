#pragma once

#include <Eigen/Core>

// A placement written as its three axes and its origin.
inline Eigen::Matrix4d frame_columns(const Eigen::Vector3d& x, const Eigen::Vector3d& y, const Eigen::Vector3d& z,
                                     const Eigen::Vector3d& origin) {
    Eigen::Matrix4d m;
    m.col(0) << x, 0.0;
    m.col(1) << y, 0.0;
    m.col(2) << z, 0.0;
    m.col(3) << origin, 1.0;
    return m;
}
