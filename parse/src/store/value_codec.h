#pragma once

// The tagged values of the store. A value is one tag byte, 'A' plus the kind's argument_type
// number, then a payload whose layout the tag fixes; numbers are little-endian, with no padding
// and no terminator, so a value's length is its record's length:
//   A null, B derived, K empty aggregate, Q empty aggregate of aggregates: the tag alone
//   C 8-byte integer; D 1-byte bool; E 1 byte: 0 false, 1 true, 2 unknown; F 8-byte double
//   G the string's bytes; H one character '0' or '1' per bit, highest bit first
//   I 8-byte declaration index of the enumeration (signed), 8-byte literal position
//   J one reference: 'i' (entity) or 't' (typed value), then the 8-byte store number
//   L, M elements of 8 bytes; P references of 9 bytes
//   N per string, O per bit set (its characters as H writes them), R, S, T per inner list:
//     an 8-byte byte length, then the bytes
// A list without elements is its bare tag. Writers replace `out` and return true. Readers never
// read past the value: a malformed value gives false. After a false, the list readers leave in
// `out` what they decoded before the fault (references are appended, other lists replaced);
// the other readers leave `out` unchanged.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/dynamic_bitset_fwd.hpp>
#include <boost/logic/tribool_fwd.hpp>

#include "kestrum/express.h"
#include "kestrum/value_types.h"
#include "store/little_endian.h"

namespace kestrum {
class schema_definition;
}

namespace kestrum::impl {

bool serialize(std::string& out, const blank&);
bool serialize(std::string& out, const derived&);
bool serialize(std::string& out, long long value);
bool serialize(std::string& out, bool value);
bool serialize(std::string& out, const boost::logic::tribool& value);
bool serialize(std::string& out, double value);
bool serialize(std::string& out, const std::string& value);
// A string literal would otherwise be written as a bool.
bool serialize(std::string& out, const char* value) = delete;
bool serialize(std::string& out, const boost::dynamic_bitset<>& value);
bool serialize(std::string& out, const enumeration_reference& value);
// Expired handles throw the handle's own error.
bool serialize(std::string& out, const express::base& value);
bool serialize(std::string& out, const empty_aggregate&);
bool serialize(std::string& out, const std::vector<long long>& value);
bool serialize(std::string& out, const std::vector<double>& value);
bool serialize(std::string& out, const std::vector<std::string>& value);
bool serialize(std::string& out, const std::vector<boost::dynamic_bitset<>>& value);
bool serialize(std::string& out, const std::vector<express::base>& value);
bool serialize(std::string& out, const empty_aggregate_of_aggregate&);
bool serialize(std::string& out, const std::vector<std::vector<long long>>& value);
bool serialize(std::string& out, const std::vector<std::vector<double>>& value);
bool serialize(std::string& out, const std::vector<std::vector<express::base>>& value);

// Readers of the kinds that hold no reference. Each requires its tag; the fixed-size kinds also
// their exact length. The bool and LOGICAL readers accept only the bytes their writers write.
bool deserialize(std::string_view value, blank& out);
bool deserialize(std::string_view value, derived& out);
bool deserialize(std::string_view value, long long& out);
bool deserialize(std::string_view value, bool& out);
bool deserialize(std::string_view value, boost::logic::tribool& out);
bool deserialize(std::string_view value, double& out);
bool deserialize(std::string_view value, std::string& out);
// Any character but '1' is a clear bit.
bool deserialize(std::string_view value, boost::dynamic_bitset<>& out);
bool deserialize(std::string_view value, empty_aggregate& out);
// A length that is not 1 + 8n gives false.
bool deserialize(std::string_view value, std::vector<long long>& out);
bool deserialize(std::string_view value, std::vector<double>& out);
bool deserialize(std::string_view value, std::vector<std::string>& out);
bool deserialize(std::string_view value, std::vector<boost::dynamic_bitset<>>& out);
bool deserialize(std::string_view value, empty_aggregate_of_aggregate& out);
// Bytes of an inner list beyond its last whole number are skipped.
bool deserialize(std::string_view value, std::vector<std::vector<long long>>& out);
bool deserialize(std::string_view value, std::vector<std::vector<double>>& out);
// The declaration index must name an enumeration of `schema` and the position one of its literals.
bool deserialize(std::string_view value, const schema_definition& schema, enumeration_reference& out);

// What a reader needs of the storage that owns a value: handles for stored numbers, materialised
// on demand (a number it does not hold, or one of the other kind, throws), and the model's schema
// for enumeration values.
template <typename Storage>
concept value_storage = requires(Storage& storage, std::uint64_t number) {
    { storage.assert_existance(number, Storage::instance_ref::entity_instance) } -> std::convertible_to<express::base>;
    { storage.assert_existance(number, Storage::instance_ref::type_instance) } -> std::convertible_to<express::base>;
    { storage.schema() } -> std::convertible_to<const schema_definition*>;
};

namespace codec_detail {

inline constexpr std::size_t reference_size = 9;

// Resolves the reference record at `record` (9 bytes); false for a marker other than 'i' or 't'.
template <typename Storage>
bool read_reference(Storage& storage, const char* record, express::base& out) {
    using kind = typename Storage::instance_ref;
    const auto number = read_little_endian<std::uint64_t>(record + 1);
    if (record[0] == 'i') {
        out = storage.assert_existance(number, kind::entity_instance);
    } else if (record[0] == 't') {
        out = storage.assert_existance(number, kind::type_instance);
    } else {
        return false;
    }
    return true;
}

// Appends the handles of the records in `records`, whose length is a multiple of 9.
template <typename Storage>
bool read_references(Storage& storage, std::string_view records, std::vector<express::base>& out) {
    for (std::size_t at = 0; at < records.size(); at += reference_size) {
        express::base handle;
        if (!read_reference(storage, records.data() + at, handle)) {
            return false;
        }
        out.push_back(handle);
    }
    return true;
}

template <typename Storage>
bool read_value(Storage& storage, std::string_view value, express::base& out) {
    if (value.size() != 1 + reference_size || value[0] != 'J') {
        return false;
    }
    return read_reference(storage, value.data() + 1, out);
}

// The tag is not examined. A torn record (a length other than 1 + 9n) gives false before any
// instance is materialised; "P" alone is the empty list.
template <typename Storage>
bool read_value(Storage& storage, std::string_view value, std::vector<express::base>& out) {
    if (value.empty() || (value.size() - 1) % reference_size != 0) {
        return false;
    }
    return read_references(storage, value.substr(1), out);
}

// The tag is not examined. Every inner list must lie within the value and hold whole records.
template <typename Storage>
bool read_value(Storage& storage, std::string_view value, std::vector<std::vector<express::base>>& out) {
    if (value.empty()) {
        return false;
    }
    std::string_view rest = value.substr(1);
    while (!rest.empty()) {
        if (rest.size() < sizeof(std::uint64_t)) {
            return false;
        }
        const auto length = read_little_endian<std::uint64_t>(rest.data());
        rest.remove_prefix(sizeof(std::uint64_t));
        if (length > rest.size() || length % reference_size != 0) {
            return false;
        }
        out.emplace_back();
        if (!read_references(storage, rest.substr(0, length), out.back())) {
            return false;
        }
        rest.remove_prefix(length);
    }
    return true;
}

} // namespace codec_detail

// Reads a value of the model held by `storage`; exceptions of resolving a reference pass through.
template <typename Storage, typename T>
    requires value_storage<Storage>
bool deserialize(Storage* storage, std::string_view value, T& out) {
    if constexpr (std::is_same_v<T, express::base> || std::is_same_v<T, std::vector<express::base>> ||
                  std::is_same_v<T, std::vector<std::vector<express::base>>>) {
        return codec_detail::read_value(*storage, value, out);
    } else if constexpr (std::is_same_v<T, enumeration_reference>) {
        const schema_definition* schema = storage->schema();
        return schema != nullptr && deserialize(value, *schema, out);
    } else {
        return deserialize(value, out);
    }
}

} // namespace kestrum::impl
