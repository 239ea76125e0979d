#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/dynamic_bitset_fwd.hpp>
#include <boost/logic/tribool_fwd.hpp>

#include "kestrum/attribute_value.h"
#include "kestrum/value_types.h"

namespace kestrum {
class declaration;
class file;
class instance_data;
} // namespace kestrum

namespace express {

class base;

// The types an attribute can be read as with entity::get_value.
template <typename T>
concept readable_value_type =
    std::same_as<T, long long> || std::same_as<T, bool> || std::same_as<T, boost::logic::tribool> ||
    std::same_as<T, double> || std::same_as<T, std::string> || std::same_as<T, base> ||
    std::same_as<T, boost::dynamic_bitset<>> || std::same_as<T, kestrum::enumeration_reference> ||
    std::same_as<T, std::vector<long long>> || std::same_as<T, std::vector<double>> ||
    std::same_as<T, std::vector<std::string>> || std::same_as<T, std::vector<boost::dynamic_bitset<>>> ||
    std::same_as<T, std::vector<base>> || std::same_as<T, std::vector<std::vector<long long>>> ||
    std::same_as<T, std::vector<std::vector<double>>> || std::same_as<T, std::vector<std::vector<base>>>;

// The value types an attribute can be set to.
template <typename T>
concept attribute_value_type =
    std::same_as<T, kestrum::blank> || std::same_as<T, kestrum::derived> || std::same_as<T, long long> ||
    std::same_as<T, bool> || std::same_as<T, boost::logic::tribool> || std::same_as<T, double> ||
    std::same_as<T, std::string> || std::same_as<T, boost::dynamic_bitset<>> ||
    std::same_as<T, kestrum::enumeration_reference> || std::same_as<T, base> ||
    std::same_as<T, std::vector<long long>> || std::same_as<T, std::vector<double>> ||
    std::same_as<T, std::vector<std::string>> || std::same_as<T, std::vector<boost::dynamic_bitset<>>> ||
    std::same_as<T, std::vector<base>> || std::same_as<T, std::vector<std::vector<long long>>> ||
    std::same_as<T, std::vector<std::vector<double>>> || std::same_as<T, std::vector<std::vector<base>>>;

// The handle of an instance: a weak reference to its record. It does not keep the record alive;
// once the record is gone every accessor throws std::runtime_error, while copying, comparing and
// hashing still work. Two handles are equal when they refer to the same record.
class base {
public:
    base() noexcept = default;
    base(const std::shared_ptr<kestrum::instance_data>& record) noexcept : data_(record) {}
    explicit base(std::weak_ptr<kestrum::instance_data> record) noexcept : data_(std::move(record)) {}

    // Whether the handle refers to no record (any more); never throws.
    bool expired() const noexcept { return data_.expired(); }

    // The record; an empty or expired handle throws "Trying to access deleted instance reference".
    kestrum::instance_data* data();
    const kestrum::instance_data* data() const;

    const kestrum::declaration* declaration() const;
    std::uint32_t id() const;
    std::uint32_t identity() const;
    // The owning model, null for an instance outside any file.
    kestrum::file* file() const;

    // The read view of attribute i.
    kestrum::attribute_value get_attribute_value(std::size_t i) const;

    // Stores a value at position i. Reals must be finite ("Only finite values are allowed"); an
    // empty or expired handle as value stores NULL unless the attribute already is NULL. Handles of
    // subclasses go through the overload for `base`. In a store, a damaged record is replaced where
    // the attribute's declared type can hold no instance reference; elsewhere the references it
    // held cannot be told, and the edit throws "Invalid data encountered" (as unsetting does). Any
    // other failure to read the value replaced (memory, the store) refuses the edit alike.
    template <typename T>
        requires attribute_value_type<T>
    void set_attribute_value(std::size_t i, const T& value);
    void set_attribute_value(std::size_t i, const base& value);
    // A text given as a C string is stored as a std::string; a null pointer throws kestrum::exception.
    void set_attribute_value(std::size_t i, const char* value);
    // A C string never becomes another kind of value (a pointer would convert to bool).
    template <typename T>
        requires(!std::same_as<T, std::string>)
    void set_attribute_value(std::size_t i, const char* value) = delete;

    // The same by attribute name (exact spelling); an unknown name throws kestrum::exception
    // "<name> not found on <entity>", as entity::get does.
    template <typename T>
        requires attribute_value_type<T>
    void set_attribute_value(const std::string& name, const T& value);
    void set_attribute_value(const std::string& name, const base& value);
    void set_attribute_value(const std::string& name, const char* value);
    template <typename T>
        requires(!std::same_as<T, std::string>)
    void set_attribute_value(const std::string& name, const char* value) = delete;

    // Stores NULL at position i. The old value's inverse records and GlobalId entry go with it;
    // unlike storing NULL with set_attribute_value, no GlobalId is filed (nor an error logged).
    void unset_attribute_value(std::size_t i);

    // Writes the instance as exchange-file text: "#id=" for an entity instance outside the header
    // section, the type name (upper case when `upper`), then the attribute list.
    std::ostream& to_string(std::ostream& os, bool upper) const;

protected:
    std::weak_ptr<kestrum::instance_data> data_;

    friend class entity;
    friend struct std::less<base>;
    friend struct std::equal_to<base>;
    friend struct std::hash<base>;
};

// The handle of an entity instance, with access to attributes by name.
class entity : public base {
public:
    entity() noexcept = default;
    // Empty when `instance` is empty, expired or not an entity instance.
    entity(const base& instance);

    // The view of the attribute called exactly `name`; an unknown name throws kestrum::exception.
    kestrum::attribute_value get(const std::string& name) const;

    // The instances that refer to this one through the inverse attribute called exactly `name`;
    // an unknown name throws kestrum::exception.
    std::vector<entity> get_inverse(const std::string& name) const;

    // The attribute converted to T, one of the types of readable_value_type.
    template <typename T>
    T get_value(const std::string& name) const {
        static_assert(readable_value_type<T>, "get_value reads integers as long long and reals as double; "
                                              "T must be one of the types of express::readable_value_type");
        T value = get(name);
        return value;
    }

    // The attribute converted to T, or `default_value` when it is NULL.
    template <typename T>
    T get_value(const std::string& name, const T& default_value) const {
        static_assert(readable_value_type<T>, "get_value reads integers as long long and reals as double; "
                                              "T must be one of the types of express::readable_value_type");
        const kestrum::attribute_value view = get(name);
        if (view.isNull()) {
            return default_value;
        }
        T value = view;
        return value;
    }
    // A C string default is a text default; a null pointer throws kestrum::exception.
    std::string get_value(const std::string& name, const char* default_value) const;
    template <typename T>
        requires(!std::same_as<T, std::string>)
    T get_value(const std::string& name, const char* default_value) const = delete;
};

} // namespace express

// Handles are ordered, compared and hashed by the record they refer to, never by id.
template <>
struct std::less<express::base> {
    bool operator()(const express::base& a, const express::base& b) const noexcept {
        return a.data_.owner_before(b.data_);
    }
};

template <>
struct std::equal_to<express::base> {
    bool operator()(const express::base& a, const express::base& b) const noexcept {
        return !a.data_.owner_before(b.data_) && !b.data_.owner_before(a.data_);
    }
};

// The record's identity; 0 for an empty or expired handle.
template <>
struct std::hash<express::base> {
    std::size_t operator()(const express::base& h) const noexcept;
};
