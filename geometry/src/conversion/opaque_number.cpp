/*
 * Does arithmetic on numbers hidden behind a handle, and on coordinates of 3 or 4 such numbers.
 * Each opaque_number operation checks the handles involved, forwards to the number_impl behind
 * them and wraps what comes back. The coordinate methods build on these operations component by
 * component. A plain double can only enter through from_double on an existing number, which is why
 * scaling and normalizing borrow the first component.
 */
#include "kestrum/opaque_number.h"

#include <cmath>
#include <stdexcept>

namespace kestrum::geom {

namespace {

// Operations reach the implementation through here, so an empty number throws std::runtime_error
// instead of being dereferenced. The reference is good only as long as something keeps the handle
// alive.
const number_impl& checked(const opaque_number& n) {
    if (!n.handle) {
        throw std::runtime_error("Empty opaque number");
    }
    return *n.handle;
}

} // namespace

number_impl::~number_impl() = default;

opaque_number::~opaque_number() = default;

double opaque_number::to_double() const { return checked(*this).to_double(); }

opaque_number opaque_number::add(const opaque_number& other) const {
    return opaque_number(checked(*this).add(checked(other)));
}

opaque_number opaque_number::subtract(const opaque_number& other) const {
    return opaque_number(checked(*this).subtract(checked(other)));
}

opaque_number opaque_number::multiply(const opaque_number& other) const {
    return opaque_number(checked(*this).multiply(checked(other)));
}

opaque_number opaque_number::divide(const opaque_number& other) const {
    return opaque_number(checked(*this).divide(checked(other)));
}

opaque_number opaque_number::negate() const { return opaque_number(checked(*this).negate()); }

// This number only supplies the implementation that does the conversion, but its handle must be
// set all the same.
opaque_number opaque_number::from_double(double value) const {
    return opaque_number(checked(*this).from_double(value));
}

// An index of N or more gives a default-constructed number instead of throwing.
template <std::size_t N>
opaque_number opaque_coordinate<N>::get(std::size_t i) const {
    return i < N ? components[i] : opaque_number();
}

// An index of N or more is ignored without any notice to the caller.
template <std::size_t N>
void opaque_coordinate<N>::set(std::size_t i, const opaque_number& n) {
    if (i < N) {
        components[i] = n;
    }
}

template <std::size_t N>
double opaque_coordinate<N>::get_double(std::size_t i) const {
    return get(i).to_double();
}

// Throws if any component is empty, so the caller gets either all N values or none.
template <std::size_t N>
std::vector<double> opaque_coordinate<N>::to_double() const {
    std::vector<double> values;
    values.reserve(N);
    for (const opaque_number& c : components) {
        values.push_back(c.to_double());
    }
    return values;
}

template <std::size_t N>
opaque_coordinate<N> opaque_coordinate<N>::operator-() const {
    opaque_coordinate result;
    for (std::size_t i = 0; i < N; ++i) {
        result.components[i] = components[i].negate();
    }
    return result;
}

template <std::size_t N>
opaque_coordinate<N> opaque_coordinate<N>::operator+(const opaque_coordinate& other) const {
    opaque_coordinate result;
    for (std::size_t i = 0; i < N; ++i) {
        result.components[i] = components[i].add(other.components[i]);
    }
    return result;
}

template <std::size_t N>
opaque_coordinate<N> opaque_coordinate<N>::operator-(const opaque_coordinate& other) const {
    opaque_coordinate result;
    for (std::size_t i = 0; i < N; ++i) {
        result.components[i] = components[i].subtract(other.components[i]);
    }
    return result;
}

template <std::size_t N>
opaque_coordinate<N> opaque_coordinate<N>::operator*(const opaque_number& k) const {
    opaque_coordinate result;
    for (std::size_t i = 0; i < N; ++i) {
        result.components[i] = components[i].multiply(k);
    }
    return result;
}

template <std::size_t N>
opaque_coordinate<N> opaque_coordinate<N>::operator/(const opaque_number& k) const {
    opaque_coordinate result;
    for (std::size_t i = 0; i < N; ++i) {
        result.components[i] = components[i].divide(k);
    }
    return result;
}

template <std::size_t N>
opaque_coordinate<N> opaque_coordinate<N>::scale(double f) const {
    return *this * components[0].from_double(f);
}

// The sum starts from the first product because no zero is at hand without asking a number for
// one. (1, 2, 3) with (4, 5, 6) gives 4 + 10 + 18 = 32.
template <std::size_t N>
opaque_number opaque_coordinate<N>::dot(const opaque_coordinate& other) const {
    opaque_number sum = components[0].multiply(other.components[0]);
    for (std::size_t i = 1; i < N; ++i) {
        sum = sum.add(components[i].multiply(other.components[i]));
    }
    return sum;
}

// The sum of squares is formed by the hidden number type; only the square root is taken in double.
template <std::size_t N>
double opaque_coordinate<N>::norm() const {
    return std::sqrt(dot(*this).to_double());
}

template <std::size_t N>
opaque_coordinate<N> opaque_coordinate<N>::normalized() const {
    const double length = norm();
    // A zero vector has no direction and is returned unchanged, which avoids dividing by zero.
    // Otherwise (3, 4, 0) has length 5 and becomes (0.6, 0.8, 0).
    if (length == 0.0) {
        return *this;
    }
    return *this / components[0].from_double(length);
}

// Only the divisor uses absolute values, so signs survive: (2, -8, 4) is divided by 8 and becomes
// (0.25, -1, 0.5).
template <std::size_t N>
opaque_coordinate<N> opaque_coordinate<N>::normalized_by_max_abs() const {
    double largest = 0.0;
    for (const opaque_number& c : components) {
        const double magnitude = std::abs(c.to_double());
        // A NaN component makes the divisor NaN, and NaN then stays: nothing compares greater.
        if (std::isnan(magnitude) || magnitude > largest) {
            largest = magnitude;
        }
    }
    if (largest == 0.0) {
        return *this;
    }
    return *this / components[0].from_double(largest);
}

// The member templates are defined in this source file, so other sources can link only against the
// lengths instantiated here.
template class opaque_coordinate<3>;
template class opaque_coordinate<4>;

} // namespace kestrum::geom
