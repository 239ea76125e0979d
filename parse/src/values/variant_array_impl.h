#pragma once

// The member definitions of the attribute row, for the code of the parsing library that fills,
// reads and resolves rows. Callers outside the library read rows through kestrum::attribute_value.

#include <array>
#include <cstddef>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include "kestrum/express.h"
#include "kestrum/variant_array.h"
#include "values/model_arena.h"

namespace kestrum::impl {

// The row alternatives that hold references the reader has not resolved yet.
using reference_element = std::variant<kestrum::instance_reference, express::base>;
using reference_aggregate = std::vector<reference_element>;
using reference_aggregate_of_aggregates = std::vector<reference_aggregate>;

// The lower-case kind name of a row alternative, as the row's error messages spell it. Aggregates
// compose: std::vector<std::vector<long long>> is "aggregate of aggregate of int".
template <typename T>
struct variant_type_name;

template <typename T>
struct variant_type_name<std::vector<T>> {
    static std::string get() { return "aggregate of " + variant_type_name<T>::get(); }
};

template <> struct variant_type_name<kestrum::blank> { static std::string get() { return "null"; } };
template <> struct variant_type_name<kestrum::derived> { static std::string get() { return "derived"; } };
template <> struct variant_type_name<long long> { static std::string get() { return "int"; } };
template <> struct variant_type_name<bool> { static std::string get() { return "bool"; } };
template <> struct variant_type_name<boost::logic::tribool> { static std::string get() { return "logical"; } };
template <> struct variant_type_name<double> { static std::string get() { return "real"; } };
template <> struct variant_type_name<std::string> { static std::string get() { return "string"; } };
template <> struct variant_type_name<boost::dynamic_bitset<>> { static std::string get() { return "binary"; } };
template <> struct variant_type_name<kestrum::enumeration_reference> { static std::string get() { return "enumeration"; } };
template <> struct variant_type_name<express::base> { static std::string get() { return "instance"; } };
template <> struct variant_type_name<kestrum::empty_aggregate> { static std::string get() { return "aggregate"; } };
template <> struct variant_type_name<kestrum::empty_aggregate_of_aggregate> {
    static std::string get() { return "aggregate of aggregate"; }
};
template <> struct variant_type_name<kestrum::instance_reference> {
    static std::string get() { return "unresolved reference"; }
};
template <> struct variant_type_name<reference_aggregate> {
    static std::string get() { return "unresolved reference aggregate"; }
};
template <> struct variant_type_name<reference_aggregate_of_aggregates> {
    static std::string get() { return "unresolved reference aggregate of aggregates"; }
};

namespace row {

constexpr std::size_t cell_size = 16;
constexpr std::size_t max_slots = 255;

// Values that fit a cell live in it; everything else is a heap object the cell points to.
template <typename T>
constexpr bool is_inline = sizeof(T) <= cell_size && alignof(T) <= 8;

template <typename T>
constexpr bool is_vector = false;
template <typename T>
constexpr bool is_vector<std::vector<T>> = true;

template <typename T, typename... Ts>
constexpr unsigned tag_of() {
    unsigned tag = 0;
    bool found = false;
    ((found = found || std::is_same_v<T, Ts>, tag += found ? 0 : 1), ...);
    return tag;
}

inline std::size_t slot_count(const unsigned char* block) { return block ? block[0] : 0; }

// Cells start at the first multiple of 8 after the count byte and the tag bytes.
inline std::size_t cells_offset(std::size_t count) { return (1 + count + 7) & ~std::size_t{7}; }

inline unsigned char* cell(unsigned char* block, std::size_t i) {
    return block + cells_offset(block[0]) + i * cell_size;
}
inline const unsigned char* cell(const unsigned char* block, std::size_t i) {
    return block + cells_offset(block[0]) + i * cell_size;
}

[[noreturn]] void throw_out_of_range(std::size_t i, std::size_t count);

inline void check_position(const unsigned char* block, std::size_t i) {
    if (i >= slot_count(block)) {
        throw_out_of_range(i, slot_count(block));
    }
}

template <typename T>
T* heap_object(const unsigned char* c) {
    T* object;
    std::memcpy(&object, c, sizeof object);
    return object;
}

template <typename T>
const T& value_in(const unsigned char* c) {
    if constexpr (is_inline<T>) {
        return *std::launder(reinterpret_cast<const T*>(c));
    } else {
        return *heap_object<T>(c);
    }
}

template <typename T>
T& value_in(unsigned char* c) {
    if constexpr (is_inline<T>) {
        return *std::launder(reinterpret_cast<T*>(c));
    } else {
        return *heap_object<T>(c);
    }
}

template <typename T>
void destroy_cell(unsigned char* c) {
    if constexpr (is_inline<T>) {
        std::destroy_at(std::launder(reinterpret_cast<T*>(c)));
    } else {
        T* object = heap_object<T>(c);
        std::memset(c, 0, sizeof object);
        std::destroy_at(object);
        deallocate_value(object);
    }
}

// The size of the heap object of an alternative; 0 for one that lives in its cell.
template <typename T>
constexpr std::size_t heap_size = is_inline<T> ? 0 : sizeof(T);

// Ends the life of the heap object in a cell and returns its memory, which is not freed.
template <typename T>
void* vacate_cell(unsigned char* c) noexcept {
    if constexpr (is_inline<T>) {
        return nullptr;
    } else {
        T* object = heap_object<T>(c);
        std::destroy_at(object);
        return object;
    }
}

template <typename T>
int element_count(const unsigned char* c) {
    if constexpr (is_vector<T>) {
        return static_cast<int>(heap_object<T>(c)->size());
    } else if constexpr (std::is_same_v<T, kestrum::empty_aggregate> ||
                         std::is_same_v<T, kestrum::empty_aggregate_of_aggregate>) {
        return 0;
    } else {
        return -1;
    }
}

template <typename... Ts>
void destroy_slot(unsigned char* block, std::size_t i) {
    static constexpr void (*destroyers[])(unsigned char*) = {&destroy_cell<Ts>...};
    unsigned char& tag = block[1 + i];
    if (tag < sizeof...(Ts)) {
        destroyers[tag](cell(block, i));
    }
    tag = sizeof...(Ts);
}

} // namespace row

// Where a row keeps its slots, for code that asks the memory system for it ahead of its use.
struct row_memory {
    template <typename... Ts>
    static const void* of(const basic_variant_array<Ts...>& row) noexcept {
        return row.block_;
    }
};

} // namespace kestrum::impl

template <typename... Ts>
basic_variant_array<Ts...>::basic_variant_array(std::size_t count) {
    namespace row = kestrum::impl::row;
    if (count > row::max_slots) {
        row::throw_out_of_range(row::max_slots, row::max_slots);
    }
    if (count == 0) {
        return;
    }
    block_ = static_cast<unsigned char*>(
        kestrum::impl::allocate_value(row::cells_offset(count) + count * row::cell_size));
    block_[0] = static_cast<unsigned char>(count);
    // Tag 0 is NULL, an empty value that needs nothing in its cell.
    std::memset(block_ + 1, 0, count);
}

template <typename... Ts>
basic_variant_array<Ts...>::basic_variant_array(basic_variant_array&& other) noexcept
    : block_(std::exchange(other.block_, nullptr)) {}

template <typename... Ts>
basic_variant_array<Ts...>& basic_variant_array<Ts...>::operator=(basic_variant_array&& other) noexcept {
    if (this != &other) {
        this->~basic_variant_array();
        block_ = std::exchange(other.block_, nullptr);
    }
    return *this;
}

template <typename... Ts>
basic_variant_array<Ts...>::~basic_variant_array() {
    if (!block_) {
        return;
    }
    for (std::size_t i = 0, n = block_[0]; i < n; ++i) {
        kestrum::impl::row::destroy_slot<Ts...>(block_, i);
    }
    kestrum::impl::deallocate_value(block_);
    block_ = nullptr;
}

template <typename... Ts>
std::size_t basic_variant_array<Ts...>::size() const noexcept {
    return kestrum::impl::row::slot_count(block_);
}

template <typename... Ts>
unsigned basic_variant_array<Ts...>::index(std::size_t i) const {
    kestrum::impl::row::check_position(block_, i);
    return block_[1 + i];
}

template <typename... Ts>
template <typename T>
    requires(std::same_as<T, Ts> || ...)
const T& basic_variant_array<Ts...>::get(std::size_t i) const {
    namespace row = kestrum::impl::row;
    row::check_position(block_, i);
    if (block_[1 + i] != row::tag_of<T, Ts...>()) {
        throw kestrum::impl::storage_type_mismatch(kestrum::impl::variant_type_name<T>::get(),
                                                   get_type_name(block_[1 + i]));
    }
    return row::value_in<T>(static_cast<const unsigned char*>(row::cell(block_, i)));
}

template <typename... Ts>
template <typename T>
    requires(std::same_as<T, kestrum::instance_reference> ||
             std::same_as<T, std::vector<std::variant<kestrum::instance_reference, express::base>>> ||
             std::same_as<T, std::vector<std::vector<std::variant<kestrum::instance_reference, express::base>>>>)
T& basic_variant_array<Ts...>::get(std::size_t i) {
    namespace row = kestrum::impl::row;
    row::check_position(block_, i);
    if (block_[1 + i] != row::tag_of<T, Ts...>()) {
        throw std::bad_cast();
    }
    return row::value_in<T>(row::cell(block_, i));
}

template <typename... Ts>
template <typename T>
    requires(std::same_as<std::remove_cvref_t<T>, Ts> || ...)
void basic_variant_array<Ts...>::set(std::size_t i, T&& value) {
    namespace row = kestrum::impl::row;
    using U = std::remove_cvref_t<T>;
    row::check_position(block_, i);
    unsigned char* c = row::cell(block_, i);
    // The new value is made before the old one is destroyed, so a value taken from this very slot
    // stays valid while it is copied. When making it fails the slot is left emptied.
    if constexpr (row::is_inline<U>) {
        static_assert(std::is_nothrow_move_constructible_v<U>);
        U made(std::forward<T>(value));
        row::destroy_slot<Ts...>(block_, i);
        ::new (static_cast<void*>(c)) U(std::move(made));
    } else if (const unsigned old = block_[1 + i];
               old < sizeof...(Ts) && std::is_nothrow_move_constructible_v<U> &&
               std::array<std::size_t, sizeof...(Ts)>{row::heap_size<Ts>...}[old] == sizeof(U)) {
        // The heap object of the old value has the size of the new one (say, references replaced
        // by the handles they resolve to): its memory takes the new value, since arena memory is
        // never reused once freed.
        static constexpr void* (*vacate[])(unsigned char*) noexcept = {&row::vacate_cell<Ts>...};
        try {
            U made(std::forward<T>(value));
            ::new (vacate[old](c)) U(std::move(made));
        } catch (...) {
            row::destroy_slot<Ts...>(block_, i);
            throw;
        }
    } else {
        U* made;
        void* memory = nullptr;
        try {
            memory = kestrum::impl::allocate_value(sizeof(U));
            made = ::new (memory) U(std::forward<T>(value));
        } catch (...) {
            if (memory != nullptr) {
                kestrum::impl::deallocate_value(memory);
            }
            row::destroy_slot<Ts...>(block_, i);
            throw;
        }
        row::destroy_slot<Ts...>(block_, i);
        std::memcpy(c, &made, sizeof made);
    }
    block_[1 + i] = static_cast<unsigned char>(row::tag_of<U, Ts...>());
}

template <typename... Ts>
std::string basic_variant_array<Ts...>::get_type_name(std::size_t tag) const {
    static std::string (*const names[])() = {&kestrum::impl::variant_type_name<Ts>::get...};
    return tag < sizeof...(Ts) ? names[tag]() : std::string();
}

template <typename... Ts>
int basic_variant_array<Ts...>::apply_visitor(size_visitor, std::size_t i) const {
    namespace row = kestrum::impl::row;
    static constexpr int (*counters[])(const unsigned char*) = {&row::element_count<Ts>...};
    row::check_position(block_, i);
    const unsigned tag = block_[1 + i];
    if (tag >= sizeof...(Ts)) {
        throw std::runtime_error("Invalid variant index");
    }
    return counters[tag](row::cell(static_cast<const unsigned char*>(block_), i));
}

template <typename... Ts>
void basic_variant_array<Ts...>::destroy_type_at_index(std::size_t i) {
    kestrum::impl::row::check_position(block_, i);
    kestrum::impl::row::destroy_slot<Ts...>(block_, i);
}

// Instantiated once, in variant_array.cpp.
extern template class basic_variant_array<
    kestrum::blank, kestrum::derived, long long, bool, boost::logic::tribool, double, std::string,
    boost::dynamic_bitset<>, kestrum::enumeration_reference, express::base, kestrum::empty_aggregate,
    std::vector<long long>, std::vector<double>, std::vector<std::string>,
    std::vector<boost::dynamic_bitset<>>, std::vector<express::base>,
    kestrum::empty_aggregate_of_aggregate, std::vector<std::vector<long long>>,
    std::vector<std::vector<double>>, std::vector<std::vector<express::base>>,
    kestrum::instance_reference, std::vector<std::variant<kestrum::instance_reference, express::base>>,
    std::vector<std::vector<std::variant<kestrum::instance_reference, express::base>>>>;
