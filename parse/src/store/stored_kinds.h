#pragma once

// The value types of the kinds a store keeps, each at the position of its tag letter after "A".

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/dynamic_bitset_fwd.hpp>
#include <boost/logic/tribool_fwd.hpp>

#include "kestrum/express.h"
#include "kestrum/value_types.h"

namespace kestrum::impl {

using stored_kinds =
    std::tuple<blank, derived, long long, bool, boost::logic::tribool, double, std::string, boost::dynamic_bitset<>,
               enumeration_reference, express::base, empty_aggregate, std::vector<long long>, std::vector<double>,
               std::vector<std::string>, std::vector<boost::dynamic_bitset<>>, std::vector<express::base>,
               empty_aggregate_of_aggregate, std::vector<std::vector<long long>>, std::vector<std::vector<double>>,
               std::vector<std::vector<express::base>>>;

// Calls `f` with a std::type_identity of the value type of `kind`; false for no stored kind.
template <typename F>
bool with_kind(unsigned kind, F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((kind == I ? (f(std::type_identity<std::tuple_element_t<I, stored_kinds>>()), true) : false) || ...);
    }(std::make_index_sequence<std::tuple_size_v<stored_kinds>>());
}

// The tag letter of the kind whose value type is T.
template <typename T>
constexpr char tag_of() {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        char tag = 0;
        ((std::is_same_v<T, std::tuple_element_t<I, stored_kinds>> ? (tag = static_cast<char>('A' + I)) : 0), ...);
        return tag;
    }(std::make_index_sequence<std::tuple_size_v<stored_kinds>>());
}

} // namespace kestrum::impl
