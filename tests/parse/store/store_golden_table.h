/*
 * Builds a list of named checks that pin the encoding of keys and values to literal bytes. A row
 * holds closures and compares nothing by itself: the caller runs `produce` against the expected
 * bytes, then `decodes_back` where there is one. Decoding resolves references through the storage
 * passed in, and the `same` overloads judge the result. Value rows keep a reference to that
 * storage and some key rows one to the handles, so both must outlive the rows.
 */
#pragma once

// The store's bytes written out by hand: keys and one value per tag, with the edge cases of each.
// A row compares what the code produces with the literal bytes and, for values, decodes the
// literal bytes and compares the result with the value. The table is a template over the storage
// that resolves references, so the same rows run against any storage that hands out the handles.

#include "kestrum/express.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/schema.h"
#include "kestrum/value_types.h"
#include "store/instance_keys.h"
#include "store/value_codec.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::test {

// The bytes of a string literal, embedded zeros included.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
    // The array's last element is the literal's terminating zero, which is dropped. Passing the
    // length keeps the zeros inside: "D\0" is an array of three and gives two bytes.
    return std::string(text, N - 1);
}

// These four types carry no state to compare, so decoding into the right type is all that counts.
inline bool same(const blank&, const blank&) { return true; }
inline bool same(const derived&, const derived&) { return true; }
inline bool same(const empty_aggregate&, const empty_aggregate&) { return true; }
inline bool same(const empty_aggregate_of_aggregate&, const empty_aggregate_of_aggregate&) { return true; }
// Comparing tribools with == gives a tribool, which is indeterminate when either side is. Two
// unknowns would then not count as equal, so that state is tested first.
inline bool same(const boost::logic::tribool& a, const boost::logic::tribool& b) {
    return boost::logic::indeterminate(a) ? boost::logic::indeterminate(b)
                                          : !boost::logic::indeterminate(b) && bool(a) == bool(b);
}
inline bool same(const enumeration_reference& a, const enumeration_reference& b) {
    return a.type == b.type && a.index == b.index;
}
inline bool same(const express::base& a, const express::base& b) { return std::equal_to<express::base>()(a, b); }
template <typename T>
bool same(const T& a, const T& b) {
    return a == b;
}
// More specialised than the overload above, this one is chosen for vectors. It calls `same` on the
// elements, so nested lists get down to the overloads for handles and numbers. The sizes are
// compared first to keep `b[i]` in range.
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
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

struct golden_row {
    std::string name;
    std::string expected;
    std::function<std::string()> produce;
    // Null for keys; for values, whether the expected bytes decode to the value.
    std::function<bool()> decodes_back;
};

// The instances the value rows refer to, as the storage under test hands them out.
struct golden_handles {
    // The handles must come from the storage the rows decode with, since decoded references are
    // compared with them.
    express::base entity_1;
    express::base entity_2;
    express::base entity_42;
    express::base entity_high;  // id 0x80000000
    express::base typed_7;      // a typed value stored under number 7
    const enumeration_type* kind;      // declaration index 4, literals NOTDEFINED, USERDEFINED, ELEMENT
    const declaration* wall;           // an entity
    const declaration* label;          // a type declaration
    const declaration* file_name;      // an entity of the header section
};

inline golden_row key_row(std::string name, std::string expected, std::function<std::string()> produce) {
    return {std::move(name), std::move(expected), std::move(produce), nullptr};
}

template <typename Storage, typename T>
golden_row value_row(Storage& storage, std::string name, const T& value, std::string expected) {
    auto produce = [value] {
        // The string starts filled to show that serializing replaces its content; if it appended,
        // the result would begin with these words and miss the expected bytes.
        std::string out = "left over";
        impl::serialize(out, value);
        return out;
    };
    // The value and the expected bytes are captured by copy, which has to happen before `expected`
    // is moved into the row below.
    auto decodes_back = [&storage, value, expected] {
        T read{};
        // The literal bytes are decoded, not the output of `produce`, so an error made alike in
        // writing and reading cannot cancel itself out.
        return impl::deserialize(&storage, expected, read) && same(read, value);
    };
    return {std::move(name), std::move(expected), produce, decodes_back};
}

// Among the key rows, mind the negative numbers: an instance id is widened from 32 unsigned bits,
// so -1 becomes 00000000ffffffff, while an index of -1 fills all sixteen digits with f. Some byte
// literals are split in two because an octal escape takes up to three digits: "\0" joined to "101"
// in one literal would read as \010 and a 1.
template <typename Storage>
std::vector<golden_row> golden_rows(Storage& store, const golden_handles& h) {
    namespace key = kestrum::rocksdb_key;
    using bits = boost::dynamic_bitset<>;
    using references = std::vector<express::base>;
    // Numbers are eight bytes, lowest first: -2 is fe and seven ff. Length prefixes of inner lists
    // count bytes, not elements: in the nested references, 0x12 is 18, two references of a kind
    // letter and eight bytes each. With the tag, that prefix and the empty list's zero prefix, the
    // value is 1 + 8 + 18 + 8 = 35 bytes. Bit sets are written as digits with the highest bit
    // first, so bit 0 of three is 001.
    return {
        // Keys.
        key_row("hex_key 0", "0000000000000000", [] { return hex_key(0); }),
        key_row("hex_key 255", "00000000000000ff", [] { return hex_key(255); }),
        key_row("hex_key max", "ffffffffffffffff", [] { return hex_key(ULLONG_MAX); }),
        key_row("entity prefix", "i|000000000000002a|", [] { return key::instance(true, 42); }),
        key_row("typed value prefix", "t|000000000000002a|", [] { return key::instance(false, 42); }),
        key_row("id above 2^31", "i|0000000080000000|", [] { return key::instance(true, std::uint32_t{0x80000000}); }),
        key_row("attribute", "i|000000000000002a|0000000000000003", [] { return key::attribute(true, 42, 3); }),
        key_row("declaration record", "i|000000000000002a|_", [] { return key::instance(true, 42) + "_"; }),
        key_row("header attribute", "h|file_schema|0000000000000000", [] { return key::header_attribute("file_schema", 0); }),
        key_row("type list, 18 bytes", "t|000000000000000c", [] { return key::type_list(12); }),
        key_row("declaration index -1", "t|ffffffffffffffff", [] { return key::type_list(-1); }),
        key_row("inverse prefix", "v|0000000000000005|", [] { return key::inverse_prefix(5); }),
        key_row("inverse", "v|0000000000000005|000000000000012c|0000000000000002", [] { return key::inverse(5, 300, 2); }),
        key_row("inverse body", "0000000000000005|000000000000012c|0000000000000002",
                [] { return tuple_to_string_impl({5, 300, 2}); }),
        key_row("inverse body, id -1 is unsigned", "00000000ffffffff|0000000000000000|0000000000000001",
                [] { return tuple_to_string_impl({-1, 0, 1}); }),
        key_row("inverse body, id 0x80000000 and index -1", "0000000080000000|ffffffffffffffff|0000000000000000",
                [] { return tuple_to_string_impl({INT_MIN, -1, 0}); }),
        key_row("header entity attribute", "h|file_name|0000000000000001",
                [&h] { return impl::attribute_key(*h.file_name, 77, 1); }),
        key_row("entity attribute", "i|000000000000002a|0000000000000003",
                [&h] { return impl::attribute_key(*h.wall, 42, 3); }),
        key_row("typed value attribute", "t|0000000000000007|0000000000000000",
                [&h] { return impl::attribute_key(*h.label, 7, 0); }),

        // One value per tag.
        value_row(store, "A null", blank{}, "A"),
        value_row(store, "B derived", derived{}, "B"),
        value_row(store, "C integer", 5LL, bytes("C\x05\0\0\0\0\0\0\0")),
        value_row(store, "C negative", -2LL, bytes("C\xfe\xff\xff\xff\xff\xff\xff\xff")),
        value_row(store, "D true", true, bytes("D\x01")),
        value_row(store, "D false", false, bytes("D\0")),
        value_row(store, "E unknown", boost::logic::tribool(boost::logic::indeterminate), bytes("E\x02")),
        value_row(store, "E true", boost::logic::tribool(true), bytes("E\x01")),
        value_row(store, "E false", boost::logic::tribool(false), bytes("E\0")),
        value_row(store, "F 1.5", 1.5, bytes("F\0\0\0\0\0\0\xf8\x3f")),
        value_row(store, "G text", std::string("ab"), "Gab"),
        value_row(store, "G empty", std::string(), "G"),
        value_row(store, "H bit 0 of three", bits(std::string("001")), "H001"),
        value_row(store, "H empty", bits(), "H"),
        value_row(store, "I literal 2", enumeration_reference{h.kind, 2},
                  bytes("I\x04\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0")),
        value_row(store, "J entity 42", h.entity_42, bytes("Ji\x2a\0\0\0\0\0\0\0")),
        value_row(store, "J typed value 7", h.typed_7, bytes("Jt\x07\0\0\0\0\0\0\0")),
        value_row(store, "J id 0x80000000", h.entity_high, bytes("Ji\0\0\0\x80\0\0\0\0")),
        value_row(store, "K empty aggregate", empty_aggregate{}, "K"),
        value_row(store, "L integers", std::vector<long long>{1, -1},
                  bytes("L\x01\0\0\0\0\0\0\0\xff\xff\xff\xff\xff\xff\xff\xff")),
        value_row(store, "L empty", std::vector<long long>(), "L"),
        value_row(store, "M doubles", std::vector<double>{1.5}, bytes("M\0\0\0\0\0\0\xf8\x3f")),
        value_row(store, "N strings, 19 bytes", std::vector<std::string>{"ab", ""},
                  bytes("N\x02\0\0\0\0\0\0\0" "ab" "\0\0\0\0\0\0\0\0")),
        value_row(store, "N empty", std::vector<std::string>(), "N"),
        value_row(store, "O bit sets", std::vector<bits>{bits(std::string("101")), bits()},
                  bytes("O\x03\0\0\0\0\0\0\0" "101" "\0\0\0\0\0\0\0\0")),
        value_row(store, "O empty", std::vector<bits>(), "O"),
        value_row(store, "P references", references{h.entity_1, h.typed_7},
                  bytes("Pi\x01\0\0\0\0\0\0\0t\x07\0\0\0\0\0\0\0")),
        value_row(store, "P empty", references(), "P"),
        value_row(store, "Q empty aggregate of aggregates", empty_aggregate_of_aggregate{}, "Q"),
        value_row(store, "R nested integers", std::vector<std::vector<long long>>{{1}, {}},
                  bytes("R\x08\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0")),
        value_row(store, "S nested doubles", std::vector<std::vector<double>>{{}, {1.5}},
                  bytes("S\0\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0\0\0\0\0\0\0\xf8\x3f")),
        value_row(store, "T nested references, 35 bytes", std::vector<references>{{h.entity_1, h.entity_2}, {}},
                  bytes("T\x12\0\0\0\0\0\0\0"
                        "i\x01\0\0\0\0\0\0\0"
                        "i\x02\0\0\0\0\0\0\0"
                        "\0\0\0\0\0\0\0\0")),
        value_row(store, "T empty", std::vector<references>(), "T"),
    };
}

} // namespace kestrum::test
