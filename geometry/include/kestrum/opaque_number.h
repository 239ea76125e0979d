#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace kestrum::geom {

// A number in a kernel's own number type (exact rationals, intervals, plain doubles). Kernels
// implement it; the library only combines numbers through this interface. Every operation makes a
// new number and leaves its operands unchanged.
class number_impl {
public:
    virtual ~number_impl();
    virtual double to_double() const = 0;
    virtual std::shared_ptr<number_impl> add(const number_impl& other) const = 0;
    virtual std::shared_ptr<number_impl> subtract(const number_impl& other) const = 0;
    virtual std::shared_ptr<number_impl> multiply(const number_impl& other) const = 0;
    virtual std::shared_ptr<number_impl> divide(const number_impl& other) const = 0;
    virtual std::shared_ptr<number_impl> negate() const = 0;
    // A number of the same kernel type with the given value.
    virtual std::shared_ptr<number_impl> from_double(double value) const = 0;
};

// A shared handle to a kernel number; an empty handle is an empty number, and every operation that
// needs the number throws std::runtime_error "Empty opaque number" on it.
class opaque_number {
public:
    opaque_number() = default;
    explicit opaque_number(std::shared_ptr<number_impl> number) : handle(std::move(number)) {}
    virtual ~opaque_number();
    opaque_number(const opaque_number&) = default;
    opaque_number& operator=(const opaque_number&) = default;

    bool empty() const { return !handle; }
    double to_double() const;
    opaque_number add(const opaque_number& other) const;
    opaque_number subtract(const opaque_number& other) const;
    opaque_number multiply(const opaque_number& other) const;
    opaque_number divide(const opaque_number& other) const;
    opaque_number negate() const;
    // A number of this number's kernel type with the given value.
    opaque_number from_double(double value) const;

    std::shared_ptr<number_impl> handle;
};

// A point or vector of N kernel numbers; a new coordinate has N empty numbers.
template <std::size_t N>
class opaque_coordinate {
public:
    std::size_t size() const { return N; }
    // An empty number for an index of N or more.
    opaque_number get(std::size_t i) const;
    // Ignored for an index of N or more.
    void set(std::size_t i, const opaque_number& n);
    // Throws "Empty opaque number" for an index of N or more.
    double get_double(std::size_t i) const;
    std::vector<double> to_double() const;
    static opaque_number as_number(const opaque_number& n) { return n; }

    opaque_coordinate operator-() const;
    opaque_coordinate operator+(const opaque_coordinate& other) const;
    opaque_coordinate operator-(const opaque_coordinate& other) const;
    opaque_coordinate operator*(const opaque_number& k) const;
    opaque_coordinate operator/(const opaque_number& k) const;
    opaque_coordinate scale(double f) const;
    opaque_number dot(const opaque_coordinate& other) const;
    double norm() const;
    // Zero and NaN lengths: a NaN norm divides (every component becomes NaN), a zero one returns
    // an unchanged copy.
    opaque_coordinate normalized() const;
    opaque_coordinate normalized_by_max_abs() const;

    std::array<opaque_number, N> components;
};

extern template class opaque_coordinate<3>;
extern template class opaque_coordinate<4>;

} // namespace kestrum::geom
