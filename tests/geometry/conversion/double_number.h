/*
 * Backs opaque_number with plain double arithmetic. Each binary operation reads its right operand
 * through to_double() and wraps the result in a new object, so operands stay unchanged and another
 * number_impl type can stand on the right. number() and coordinate() wrap such values for callers.
 */
#pragma once

#include "kestrum/opaque_number.h"

#include <memory>

namespace kestrum::geom::test {

// A kernel number type backed by a plain double.
class double_number : public number_impl {
public:
    explicit double_number(double v) : value(v) {}
    double to_double() const override { return value; }
    std::shared_ptr<number_impl> add(const number_impl& o) const override { return make(value + o.to_double()); }
    std::shared_ptr<number_impl> subtract(const number_impl& o) const override { return make(value - o.to_double()); }
    std::shared_ptr<number_impl> multiply(const number_impl& o) const override { return make(value * o.to_double()); }
    std::shared_ptr<number_impl> divide(const number_impl& o) const override { return make(value / o.to_double()); }
    std::shared_ptr<number_impl> negate() const override { return make(-value); }
    std::shared_ptr<number_impl> from_double(double v) const override { return make(v); }

    // Returns the base pointer, so the overrides above and number() can pass the result on without
    // a cast.
    static std::shared_ptr<number_impl> make(double v) { return std::make_shared<double_number>(v); }

    double value;
};

inline opaque_number number(double v) { return opaque_number(double_number::make(v)); }

inline opaque_coordinate<3> coordinate(double x, double y, double z) {
    opaque_coordinate<3> c;
    c.components = {number(x), number(y), number(z)};
    return c;
}

} // namespace kestrum::geom::test
