#pragma once

// Items that wrap one Eigen value (placements, points, directions, colours) and the surface style.

#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <string>

#include <Eigen/Core>

#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::taxonomy {

// What absent components read as: the identity matrix, the zero vector. Built once, never freed
// before exit, so reading an absent value allocates nothing.
template <typename T>
const T& eigen_defaults();
template <>
const Eigen::Matrix4d& eigen_defaults<Eigen::Matrix4d>();
template <>
const Eigen::Vector3d& eigen_defaults<Eigen::Vector3d>();

// An optional Eigen value on the heap. Identity placements and zero vectors are common, so they
// carry no heap block until someone writes them.
template <typename T>
class eigen_base {
public:
    // Null when the components are absent.
    std::unique_ptr<T> components_;

    eigen_base() = default;
    explicit eigen_base(const T& value) : components_(std::make_unique<T>(value)) {}
    eigen_base(const eigen_base& other)
        : components_(other.components_ ? std::make_unique<T>(*other.components_) : nullptr) {}
    eigen_base& operator=(const eigen_base& other) {
        if (this != &other) {
            components_ = other.components_ ? std::make_unique<T>(*other.components_) : nullptr;
        }
        return *this;
    }
    virtual ~eigen_base() = default;

    // The components, or the shared default when absent; never allocates.
    const T& ccomponents() const { return components_ ? *components_ : eigen_defaults<T>(); }
    // The components for writing; absent ones are first made a copy of the default.
    T& components() {
        if (!components_) {
            components_ = std::make_unique<T>(eigen_defaults<T>());
        }
        return *components_;
    }

    void print_impl(std::ostream& out, const std::string& name, int indent) const;
    std::uint32_t hash_components() const;
};

extern template class eigen_base<Eigen::Matrix4d>;
extern template class eigen_base<Eigen::Vector3d>;

// A placement: column-major 4x4, columns 0 to 2 the local x, y and z axes, column 3 the origin.
class matrix4 : public item, public eigen_base<Eigen::Matrix4d> {
public:
    // How the matrix was made: 0 identity (no components), 1 a frame built by init, 4 a general
    // matrix given as a value. Copied, otherwise informative only.
    std::int32_t tag = 0;

    matrix4() = default;
    // A general matrix, taken as given: no identity test.
    template <typename Derived>
        requires(Derived::RowsAtCompileTime == 4 && Derived::ColsAtCompileTime == 4)
    explicit matrix4(const Eigen::MatrixBase<Derived>& value) : eigen_base(Eigen::Matrix4d(value)), tag(4) {}
    // A frame around z, with x taken towards (1, 0, 0), or (0, 0, 1) when z is nearly along x.
    matrix4(const Eigen::Vector3d& origin, const Eigen::Vector3d& z);
    matrix4(const Eigen::Vector3d& origin, const Eigen::Vector3d& z, const Eigen::Vector3d& x_ref);
    matrix4(const matrix4&) = default;
    matrix4& operator=(const matrix4&) = default;

    // Replaces the components with the frame: z normalised, y = normalised z x x_ref, x = y x z.
    // A frame that is the identity within 1e-12 drops the components again and sets tag 0.
    // Degenerate axes give zero columns, not an error.
    void init(const Eigen::Vector3d& origin, const Eigen::Vector3d& z, const Eigen::Vector3d& x_ref);

    item* clone_() const override;
    kinds kind() const override { return kinds::matrix4; }
    void print(std::ostream& out, int indent) const override;
    std::size_t calc_hash() const override;
};

template <int N>
class cartesian_base;

// Three coordinates that may be absent, reading as the zero vector.
template <>
class cartesian_base<3> : public item, public eigen_base<Eigen::Vector3d> {
public:
    cartesian_base() = default;
    explicit cartesian_base(const Eigen::Vector3d& value) : eigen_base(value) {}
    cartesian_base(double x, double y, double z) : eigen_base(Eigen::Vector3d(x, y, z)) {}

protected:
    cartesian_base(const cartesian_base&) = default;
    cartesian_base& operator=(const cartesian_base&) = default;
};

class point3 : public cartesian_base<3> {
public:
    using cartesian_base::cartesian_base;
    point3() = default;
    point3(const point3&) = default;
    point3& operator=(const point3&) = default;

    item* clone_() const override;
    kinds kind() const override { return kinds::point3; }
    void print(std::ostream& out, int indent) const override;
    std::size_t calc_hash() const override;
};

class direction3 : public cartesian_base<3> {
public:
    using cartesian_base::cartesian_base;
    direction3() = default;
    direction3(const direction3&) = default;
    direction3& operator=(const direction3&) = default;

    item* clone_() const override;
    kinds kind() const override { return kinds::direction3; }
    void print(std::ostream& out, int indent) const override;
    std::size_t calc_hash() const override;
};

// Red, green and blue; absent components mean the colour is unset.
class colour : public item, public eigen_base<Eigen::Vector3d> {
public:
    colour() = default;
    explicit colour(const Eigen::Vector3d& value) : eigen_base(value) {}
    colour(double r, double g, double b) : eigen_base(Eigen::Vector3d(r, g, b)) {}
    colour(const colour&) = default;
    colour& operator=(const colour&) = default;

    item* clone_() const override;
    kinds kind() const override { return kinds::colour; }
    void print(std::ostream& out, int indent) const override;
    std::size_t calc_hash() const override;
};

// A surface style. The colours are members, each with its own identity and hash memo.
class style : public item {
public:
    std::string name;
    colour diffuse;
    // Taken instead of diffuse when use_surface is true and it has components.
    colour surface;
    colour specular;
    // Quiet NaN means unset.
    double specularity = std::numeric_limits<double>::quiet_NaN();
    // Quiet NaN means unset; the opacity is 1 - transparency when set.
    double transparency = std::numeric_limits<double>::quiet_NaN();
    bool use_surface = false;

    // Four identities: the style's, then those of diffuse, surface and specular.
    explicit style(const std::string& name);
    // Member-wise, identities included; the colours' components are copied.
    style(const style&) = default;
    style& operator=(const style&) = default;

    item* clone_() const override;
    kinds kind() const override { return kinds::style; }
    void print(std::ostream& out, int indent) const override;
    std::size_t calc_hash() const override;
};

} // namespace kestrum::geom::taxonomy
