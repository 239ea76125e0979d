#pragma once

// The aggregate under construction while an attribute list is read. It settles its own kind from
// the elements it is offered: the first accepted element fixes the kind, integers and reals mix
// into reals, nested lists of integers, reals or references make it an aggregate of aggregates, and
// everything else is refused with a logged error while reading goes on. It does not depend on the
// byte source, so the three reader kinds share this code.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include "kestrum/mutable_attribute_value.h"
#include "kestrum/value_types.h"
#include "values/variant_array_impl.h"

namespace kestrum {
class aggregation_type;
class logger;
} // namespace kestrum

namespace kestrum::impl {

using bit_string = boost::dynamic_bitset<unsigned long>;

template <typename T, typename Variant>
constexpr bool is_alternative_of = false;
template <typename T, typename... Alternatives>
constexpr bool is_alternative_of<T, std::variant<Alternatives...>> = (std::is_same_v<T, Alternatives> || ...);

// Emptied vectors of finished aggregates, with their room, for the aggregates built next on the
// same thread, so that most aggregates fill a vector without allocating. A few per kind cover the
// nesting depths that occur; very large ones are let go, so that one huge list does not stay
// allocated for the life of the thread.
class aggregate_spares {
public:
    // The spares of the calling thread.
    static aggregate_spares& of_this_thread();

    // A spare vector of type V, or a new one.
    template <typename V>
    V take();
    // Keeps the room of `vector`, which is left empty; does nothing when there is no place for it.
    template <typename V>
    void keep(V& vector) noexcept;

private:
    template <typename V>
    struct kept {
        std::array<V, 8> vectors;
        std::size_t count = 0;
    };
    template <typename V>
    kept<V>& kept_of();

    std::tuple<kept<std::vector<long long>>, kept<std::vector<double>>, kept<std::vector<std::string>>,
               kept<std::vector<bit_string>>, kept<reference_aggregate>, kept<std::vector<std::vector<long long>>>,
               kept<std::vector<std::vector<double>>>, kept<reference_aggregate_of_aggregates>>
        kept_;
};

class direct_aggregate {
public:
    // The kinds in the order of their numbers: none yet, integers, reals, strings, bit strings,
    // references, lists of integers, lists of reals, lists of references.
    using value_type =
        std::variant<kestrum::blank, std::vector<long long>, std::vector<double>, std::vector<std::string>,
                     std::vector<bit_string>, reference_aggregate, std::vector<std::vector<long long>>,
                     std::vector<std::vector<double>>, reference_aggregate_of_aggregates>;

    // With `spares`, vectors are taken from there and handed back with their room when the
    // aggregate is destroyed.
    explicit direct_aggregate(kestrum::logger& logger, aggregate_spares* spares = nullptr)
        : logger_(&logger), spares_(spares) {}
    direct_aggregate(direct_aggregate&&) noexcept = default;
    direct_aggregate& operator=(direct_aggregate&&) noexcept = default;
    ~direct_aggregate();

    // Offers one element. Defined for the seventeen element types the reader hands over: the
    // accepted ones (numbers, strings, bit strings, references and nested lists of integers, reals
    // or references) and the refused ones (derived markers, booleans, logicals, enumeration
    // literals, nested lists of anything else).
    template <typename T>
    void append(const T& element);

    // The same as append, with the common case inline: an element of the kind the aggregate
    // already holds while no empty nested aggregate waits.
    template <typename T>
    void append_element(T&& element) {
        using E = std::remove_cvref_t<T>;
        if constexpr (holds_lists_of<E>) {
            if (pending_empty_nested_ == 0) {
                if (auto* same = std::get_if<std::vector<E>>(&value_)) {
                    ++element_count_;
                    same->push_back(std::forward<T>(element));
                    return;
                }
            }
        }
        append(static_cast<const E&>(element));
    }

    // Whether an element of type T would be placed by append_element without further ado.
    template <typename T>
    bool takes_directly() const noexcept {
        return pending_empty_nested_ == 0 && std::holds_alternative<std::vector<T>>(value_);
    }

    // Places an accepted element by the current kind, promoting integers to reals.
    template <typename T>
    void append_promoted(const T& element);

    // Offers an empty nested list whose kind the schema does not give.
    void append_empty_nested();

    // Hands the finished aggregate to the enclosing aggregate as one element; an aggregate without
    // a kind hands over nothing.
    void offer_to(direct_aggregate& parent) const;

    // Stores the finished aggregate in `slot` of the row of the enclosing attribute list; references
    // go through set_direct_attribute. An aggregate without a kind stores nothing. The row gets a
    // vector of exactly the size needed; the rvalue form moves the elements (the inner lists of a
    // list of lists) instead of copying them.
    void store_into(variant_array& row, std::size_t slot, std::optional<unsigned long> instance_id,
                    std::vector<pending_reference>* pending, bool in_place, int attribute_override) const&;
    void store_into(variant_array& row, std::size_t slot, std::optional<unsigned long> instance_id,
                    std::vector<pending_reference>* pending, bool in_place, int attribute_override) &&;

    const value_type& value() const noexcept { return value_; }
    std::uint64_t pending_empty_nested() const noexcept { return pending_empty_nested_; }
    std::uint64_t element_count() const noexcept { return element_count_; }

private:
    // Whether a vector of T is one of the kinds, so that T is an element the aggregate collects.
    template <typename T>
    static constexpr bool holds_lists_of = is_alternative_of<std::vector<T>, value_type>;

    friend void append_empty_direct_aggregate(const kestrum::aggregation_type* type, direct_aggregate& aggregate);

    void report_pending_empty_(const std::string& offered);
    void report_mismatch_(const std::string& offered) const;
    template <typename V>
    V new_vector_();
    template <typename Value>
    static void store_(Value&& value, variant_array& row, std::size_t slot, std::optional<unsigned long> instance_id,
                       std::vector<pending_reference>* pending, bool in_place, int attribute_override);

    value_type value_;
    std::uint64_t pending_empty_nested_ = 0;
    std::uint64_t element_count_ = 0;
    kestrum::logger* logger_;
    aggregate_spares* spares_;
};

// Settles the kind of an aggregate that closed without elements from its schema type (null when
// the schema gives none).
void append_empty_direct_aggregate(const kestrum::aggregation_type* type, direct_aggregate& aggregate);

// Stores a reference value of an attribute slot: in the slot itself when references are kept in
// place, otherwise as a pending reference of the instance. Without an instance name nothing is
// stored. T is reference_element, reference_aggregate or reference_aggregate_of_aggregates, taken
// by value so that a caller may hand over a vector it no longer needs.
template <typename T>
void set_direct_attribute(variant_array& row, std::optional<unsigned long> instance_id,
                          std::vector<pending_reference>* pending, bool in_place, unsigned long slot,
                          int attribute_override, T value);

} // namespace kestrum::impl
