/*
 * Compares two values of one static type, with overload resolution choosing the rule. A
 * non-template overload wins over the templates on an exact match, and types without one fall to
 * plain ==. Vectors send each element back through the same overload set, so nested ones recurse
 * down to their scalars.
 */
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include <boost/logic/tribool.hpp>

#include "kestrum/express.h"
#include "kestrum/mutable_attribute_value.h"
#include "kestrum/value_types.h"

namespace kestrum::test {

// Structural equality for every kind of attribute value, for checking what storage gives back:
// the marker types carry no state, a tribool's unknown equals only unknown, and handles compare
// by the instance they name.
inline bool same(const blank&, const blank&) { return true; }
inline bool same(const derived&, const derived&) { return true; }
inline bool same(const empty_aggregate&, const empty_aggregate&) { return true; }
inline bool same(const empty_aggregate_of_aggregate&, const empty_aggregate_of_aggregate&) { return true; }
// bool() of an unknown gives false, so without the check on b, false against unknown would pass as
// equal.
inline bool same(const boost::logic::tribool& a, const boost::logic::tribool& b) {
    return boost::logic::indeterminate(a) ? boost::logic::indeterminate(b)
                                          : !boost::logic::indeterminate(b) && bool(a) == bool(b);
}
inline bool same(const enumeration_reference& a, const enumeration_reference& b) {
    return a.type == b.type && a.index == b.index;
}
inline bool same(const instance_reference& a, const instance_reference& b) {
    return a.name == b.name && a.offset == b.offset;
}
inline bool same(const express::base& a, const express::base& b) { return std::equal_to<express::base>()(a, b); }
// Declared ahead of the vector template, whose unqualified call would otherwise miss it and take
// the generic ==.
inline bool same(const reference_element& a, const reference_element& b);
// For floating-point values this makes NaN differ from itself, and 0.0 equal -0.0.
template <typename T>
bool same(const T& a, const T& b) {
    return a == b;
}
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
    // Keeps b[i] in range below; two empty vectors are equal.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) {
            return false;
        }
    }
    return true;
}
inline bool same(const reference_element& a, const reference_element& b) {
    // With the indexes equal, std::get below cannot throw for either side.
    if (a.index() != b.index()) {
        return false;
    }
    return a.index() == 0 ? same(std::get<0>(a), std::get<0>(b)) : same(std::get<1>(a), std::get<1>(b));
}

}  // namespace kestrum::test
