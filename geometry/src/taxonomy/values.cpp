#include "kestrum/taxonomy/values.h"

#include <Eigen/Geometry>

namespace kestrum::geom::taxonomy {

template <>
const Eigen::Matrix4d& eigen_defaults<Eigen::Matrix4d>() {
    static const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    return identity;
}

template <>
const Eigen::Vector3d& eigen_defaults<Eigen::Vector3d>() {
    static const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    return zero;
}

template class eigen_base<Eigen::Matrix4d>;
template class eigen_base<Eigen::Vector3d>;

namespace {

// The x reference of a frame around z: the x axis, unless z is (nearly) along it. The test reads
// the given z before normalisation.
Eigen::Vector3d default_x_reference(const Eigen::Vector3d& z) {
    if (z.cross(Eigen::Vector3d::UnitX()).squaredNorm() < 1e-7) {
        return Eigen::Vector3d::UnitZ();
    }
    return Eigen::Vector3d::UnitX();
}

} // namespace

matrix4::matrix4(const Eigen::Vector3d& origin, const Eigen::Vector3d& z) : tag(1) {
    init(origin, z, default_x_reference(z));
}

matrix4::matrix4(const Eigen::Vector3d& origin, const Eigen::Vector3d& z, const Eigen::Vector3d& x_ref) : tag(1) {
    init(origin, z, x_ref);
}

void matrix4::init(const Eigen::Vector3d& origin, const Eigen::Vector3d& z, const Eigen::Vector3d& x_ref) {
    // The stable normalisation scales by the largest component first, so tiny and huge axes still
    // normalise; a zero vector stays zero, so degenerate axes give zero columns.
    const Eigen::Vector3d zn = z.stableNormalized();
    const Eigen::Vector3d y = zn.cross(x_ref).stableNormalized();
    const Eigen::Vector3d x = y.cross(zn);
    Eigen::Matrix4d& m = components();
    m.col(0) << x, 0.0;
    m.col(1) << y, 0.0;
    m.col(2) << zn, 0.0;
    m.col(3) << origin, 1.0;
    if (m.isIdentity(1e-12)) {
        components_.reset();
        tag = 0;
    }
}

item* matrix4::clone_() const { return new matrix4(*this); }

item* point3::clone_() const { return new point3(*this); }

item* direction3::clone_() const { return new direction3(*this); }

item* colour::clone_() const { return new colour(*this); }

style::style(const std::string& name) : name(name) {}

item* style::clone_() const { return new style(*this); }

} // namespace kestrum::geom::taxonomy
