#pragma once

#include <concepts>
#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/dynamic_bitset_fwd.hpp>
#include <boost/logic/tribool_fwd.hpp>

#include "kestrum/value_types.h"

namespace express {
class base;
}

// Selects the element count query of basic_variant_array::apply_visitor.
struct size_visitor {};

namespace kestrum::impl {

struct row_memory;

// A typed read of a row slot that holds another kind: "Requested type <requested> does not match
// actual type <actual>", both lower-case kind names ("int", "aggregate of real", ...).
class storage_type_mismatch : public std::exception {
public:
    storage_type_mismatch(std::string requested, std::string actual);
    ~storage_type_mismatch() override;
    const char* what() const noexcept override;

    const std::string& requested() const noexcept { return requested_; }
    const std::string& actual() const noexcept { return actual_; }

private:
    std::string requested_;
    std::string actual_;
    std::string message_;
};

} // namespace kestrum::impl

// The compact attribute row of one in-memory instance. A model holds one row per instance, so the
// row is a single pointer to one owned block: a one-byte slot count (at most 255 slots), one tag
// byte per slot (the position of the slot's alternative in Ts, 23 for an emptied slot) and, from
// the next multiple of 8 bytes, one 16-byte cell per slot. Values of up to two words live in their
// cell; larger ones (strings, bit sets, aggregates) live in a heap object whose only pointer is in
// the cell and which the row owns.
//
// The member definitions are internal to the parsing library; only the one instantiation
// `variant_array` below exists. Its typed `get` and `set` are instantiated in the library for
// every alternative (`set` for a value passed as an rvalue, a modifiable or a const lvalue), so a
// program can read and fill rows too.
template <typename... Ts>
class basic_variant_array {
public:
    // A row of `count` NULL slots; no block at all for 0. More than 255 slots throw std::out_of_range.
    explicit basic_variant_array(std::size_t count = 0);
    basic_variant_array(basic_variant_array&& other) noexcept;
    basic_variant_array& operator=(basic_variant_array&& other) noexcept;
    basic_variant_array(const basic_variant_array&) = delete;
    basic_variant_array& operator=(const basic_variant_array&) = delete;
    ~basic_variant_array();

    // The slot count.
    std::size_t size() const noexcept;

    // The tag of slot i, 0 to 23.
    unsigned index(std::size_t i) const;

    // The value of slot i when it holds exactly T, else kestrum::impl::storage_type_mismatch.
    template <typename T>
        requires(std::same_as<T, Ts> || ...)
    const T& get(std::size_t i) const;

    // Modifiable access for reference resolution; only for the unresolved reference kinds, a slot
    // of another kind throws std::bad_cast.
    template <typename T>
        requires(std::same_as<T, kestrum::instance_reference> ||
                 std::same_as<T, std::vector<std::variant<kestrum::instance_reference, express::base>>> ||
                 std::same_as<T, std::vector<std::vector<std::variant<kestrum::instance_reference, express::base>>>>)
    T& get(std::size_t i);

    // Replaces the value of slot i.
    template <typename T>
        requires(std::same_as<std::remove_cvref_t<T>, Ts> || ...)
    void set(std::size_t i, T&& value);

    // The lower-case kind name of a tag ("int", "aggregate of real", ...), "" for 23 and above.
    std::string get_type_name(std::size_t tag) const;

    // The element count of slot i's aggregate (outer count for nested ones), -1 for other kinds.
    int apply_visitor(size_visitor, std::size_t i) const;

    // Destroys slot i's value and marks the slot emptied (tag 23).
    void destroy_type_at_index(std::size_t i);

private:
    friend struct kestrum::impl::row_memory;

    unsigned char* block_ = nullptr;
};

// The row of the system: its alternatives in kind order, so a slot's tag is its argument_type.
using variant_array = basic_variant_array<
    kestrum::blank,
    kestrum::derived,
    long long,
    bool,
    boost::logic::tribool,
    double,
    std::string,
    boost::dynamic_bitset<>,
    kestrum::enumeration_reference,
    express::base,
    kestrum::empty_aggregate,
    std::vector<long long>,
    std::vector<double>,
    std::vector<std::string>,
    std::vector<boost::dynamic_bitset<>>,
    std::vector<express::base>,
    kestrum::empty_aggregate_of_aggregate,
    std::vector<std::vector<long long>>,
    std::vector<std::vector<double>>,
    std::vector<std::vector<express::base>>,
    kestrum::instance_reference,
    std::vector<std::variant<kestrum::instance_reference, express::base>>,
    std::vector<std::vector<std::variant<kestrum::instance_reference, express::base>>>>;

