/*
 * Converts values to records and back. Each serialize overload replaces `out` with a tag letter
 * and a payload, and each deserialize overload checks the tag and the shape of the payload before
 * it accepts the value. The letters must agree with the positions in stored_kinds, from which
 * tag_of derives them. Numbers and references have a fixed width and stand one after another in
 * plain lists; elements whose size varies carry a length in front. Decoding an enumeration also
 * takes the schema, because its record holds indexes only.
 */
#include "store/value_codec.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "store/instance_keys.h"

namespace kestrum::impl {

namespace {

constexpr std::size_t length_size = sizeof(std::uint64_t);

std::string tag_only(char tag) { return std::string(1, tag); }

// Numbers of a list are copied as one block.
template <typename Number>
void append_numbers(std::string& out, const std::vector<Number>& numbers) {
    // The byte counts here and the multiple-of-8 checks on lists rest on this width.
    static_assert(sizeof(Number) == 8);
    if (!numbers.empty()) {
        out.append(reinterpret_cast<const char*>(numbers.data()), numbers.size() * sizeof(Number));
    }
}

template <typename Number>
std::vector<Number> numbers_of(std::string_view bytes) {
    // Division drops a partial number: 20 bytes give 2 numbers. For plain lists read_numbers has
    // ruled that out beforehand.
    std::vector<Number> numbers(bytes.size() / sizeof(Number));
    if (!numbers.empty()) {
        // Copied, not read in place, because the payload starts one byte into the record and need
        // not be aligned for 8-byte numbers.
        std::memcpy(numbers.data(), bytes.data(), numbers.size() * sizeof(Number));
    }
    return numbers;
}

// to_string puts the highest bit first and keeps leading zeros, so four bits with 0 and 1 set
// become "0011" and the size survives the round trip.
void append_bits(std::string& out, const boost::dynamic_bitset<>& bits) {
    std::string text;
    boost::to_string(bits, text);
    out += text;
}

boost::dynamic_bitset<> bits_of(std::string_view text) {
    boost::dynamic_bitset<> bits(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The last character is bit 0, so the text is read from its end: "0011" sets bits 0 and 1.
        // A character other than '1' counts as a clear bit.
        if (text[text.size() - 1 - i] == '1') {
            bits.set(i);
        }
    }
    return bits;
}

void append_reference(std::string& out, const express::base& instance) {
    // The letter tells a reader which family of keys the number belongs to, entities or typed
    // values. The instance must have a declaration, as it is dereferenced here.
    out += instance.declaration()->as_entity() != nullptr ? 'i' : 't';
    append_little_endian<std::uint64_t>(out, store_number(instance));
}

// Each element goes as an 8-byte byte length and its bytes.
template <typename Element, typename Append>
void write_prefixed(std::string& out, char tag, const std::vector<Element>& elements, Append append) {
    // {"ab", ""} under tag 'N' becomes 1 + 8 + 2 + 8 = 19 bytes. The zero length of the second
    // element is what keeps it from vanishing.
    out = tag_only(tag);
    std::string bytes;
    for (const Element& element : elements) {
        // One buffer serves all elements. Each is built there first because its length has to go
        // out ahead of its bytes.
        bytes.clear();
        append(bytes, element);
        append_little_endian<std::uint64_t>(out, bytes.size());
        out += bytes;
    }
}

// Decodes length-prefixed elements until the value is used up; a prefix or an element that runs
// past the value gives false. `out` is replaced, keeping the elements decoded before a fault.
template <typename Element, typename Decode>
bool read_prefixed(std::string_view value, char tag, std::vector<Element>& out, Decode decode) {
    // Tested before `out` is cleared, so a record of another kind leaves the caller's list as it
    // was.
    if (value.empty() || value[0] != tag) {
        return false;
    }
    out.clear();
    std::string_view rest = value.substr(1);
    // A bare tag is an empty list and gives true. Each round uses up at least the 8 bytes of a
    // prefix, so elements of length 0 cannot keep the loop going.
    while (!rest.empty()) {
        if (rest.size() < length_size) {
            return false;
        }
        const auto length = read_little_endian<std::uint64_t>(rest.data());
        rest.remove_prefix(length_size);
        // The prefix is already gone from `rest`, so `length` is compared directly and no sum can
        // overflow.
        if (length > rest.size()) {
            return false;
        }
        out.push_back(decode(rest.substr(0, length)));
        rest.remove_prefix(length);
    }
    return true;
}

// The payload is as wide as Number, so the caller's choice of type fixes the record's length.
template <typename Number>
bool write_number(std::string& out, char tag, Number value) {
    out = tag_only(tag);
    append_little_endian(out, value);
    return true;
}

template <typename Number>
bool read_number(std::string_view value, char tag, Number& out) {
    // The length must match exactly; a longer record is refused as well as a shorter one, and
    // `out` stays untouched.
    if (value.size() != 1 + sizeof(Number) || value[0] != tag) {
        return false;
    }
    out = read_little_endian<Number>(value.data() + 1);
    return true;
}

template <typename Number>
bool write_numbers(std::string& out, char tag, const std::vector<Number>& value) {
    out = tag_only(tag);
    append_numbers(out, value);
    return true;
}

template <typename Number>
bool read_numbers(std::string_view value, char tag, std::vector<Number>& out) {
    // The emptiness test comes first because the tag is read next and because size() - 1 would
    // wrap round on an empty record.
    if (value.empty() || value[0] != tag || (value.size() - 1) % sizeof(Number) != 0) {
        return false;
    }
    out = numbers_of<Number>(value.substr(1));
    return true;
}

template <typename Number>
bool write_nested_numbers(std::string& out, char tag, const std::vector<std::vector<Number>>& value) {
    write_prefixed(out, tag, value, [](std::string& bytes, const std::vector<Number>& inner) { append_numbers(bytes, inner); });
    return true;
}

template <typename Number>
bool read_nested_numbers(std::string_view value, char tag, std::vector<std::vector<Number>>& out) {
    return read_prefixed(value, tag, out, [](std::string_view bytes) { return numbers_of<Number>(bytes); });
}

bool read_tag_only(std::string_view value, char tag) { return value.size() == 1 && value[0] == tag; }

} // namespace

bool serialize(std::string& out, const blank&) {
    out = tag_only('A');
    return true;
}

bool serialize(std::string& out, const derived&) {
    out = tag_only('B');
    return true;
}

bool serialize(std::string& out, long long value) { return write_number(out, 'C', value); }

// The type is spelled out because `value ? 1 : 0` is an int, which would make the payload wider
// than the single byte that readers expect.
bool serialize(std::string& out, bool value) { return write_number<std::uint8_t>(out, 'D', value ? 1 : 0); }

bool serialize(std::string& out, const boost::logic::tribool& value) {
    // Indeterminate is asked first: used as a condition, an indeterminate tribool counts as false
    // and would be stored as 0.
    return write_number<std::uint8_t>(out, 'E', boost::logic::indeterminate(value) ? 2 : value ? 1 : 0);
}

bool serialize(std::string& out, double value) { return write_number(out, 'F', value); }

bool serialize(std::string& out, const std::string& value) {
    out.clear();
    out.reserve(1 + value.size());
    out += 'G';
    out += value;
    return true;
}

bool serialize(std::string& out, const boost::dynamic_bitset<>& value) {
    out = tag_only('H');
    append_bits(out, value);
    return true;
}

bool serialize(std::string& out, const enumeration_reference& value) {
    out = tag_only('I');
    // The type goes by its index in the schema, so the record can be read back only with a schema
    // that lists its declarations in the same order. `value.type` must not be null.
    append_little_endian<std::int64_t>(out, value.type->schema_index());
    append_little_endian<std::uint64_t>(out, value.index);
    return true;
}

bool serialize(std::string& out, const express::base& value) {
    out = tag_only('J');
    append_reference(out, value);
    return true;
}

bool serialize(std::string& out, const empty_aggregate&) {
    out = tag_only('K');
    return true;
}

bool serialize(std::string& out, const std::vector<long long>& value) { return write_numbers(out, 'L', value); }

bool serialize(std::string& out, const std::vector<double>& value) { return write_numbers(out, 'M', value); }

bool serialize(std::string& out, const std::vector<std::string>& value) {
    write_prefixed(out, 'N', value, [](std::string& bytes, const std::string& text) { bytes += text; });
    return true;
}

bool serialize(std::string& out, const std::vector<boost::dynamic_bitset<>>& value) {
    write_prefixed(out, 'O', value, append_bits);
    return true;
}

bool serialize(std::string& out, const std::vector<express::base>& value) {
    // Built apart and moved into `out` at the end, so an exception on the way leaves `out`
    // unchanged. References need no lengths between them: three make 1 + 3 * 9 = 28 bytes.
    std::string bytes = tag_only('P');
    bytes.reserve(1 + codec_detail::reference_size * value.size());
    for (const express::base& instance : value) {
        append_reference(bytes, instance);
    }
    out = std::move(bytes);
    return true;
}

bool serialize(std::string& out, const empty_aggregate_of_aggregate&) {
    out = tag_only('Q');
    return true;
}

bool serialize(std::string& out, const std::vector<std::vector<long long>>& value) {
    return write_nested_numbers(out, 'R', value);
}

bool serialize(std::string& out, const std::vector<std::vector<double>>& value) {
    return write_nested_numbers(out, 'S', value);
}

bool serialize(std::string& out, const std::vector<std::vector<express::base>>& value) {
    // Inner lists differ in length, so each gets a prefix: one of two references and one empty
    // make 1 + 8 + 18 + 8 = 35 bytes.
    write_prefixed(out, 'T', value, [](std::string& bytes, const std::vector<express::base>& inner) {
        for (const express::base& instance : inner) {
            append_reference(bytes, instance);
        }
    });
    return true;
}

bool deserialize(std::string_view value, blank&) { return read_tag_only(value, 'A'); }

bool deserialize(std::string_view value, derived&) { return read_tag_only(value, 'B'); }

bool deserialize(std::string_view value, long long& out) { return read_number(value, 'C', out); }

bool deserialize(std::string_view value, bool& out) {
    std::uint8_t flag = 0;
    // Accepts just the two bytes that serialize writes. Readers that want the low bit of other
    // bytes look at the record themselves.
    if (!read_number(value, 'D', flag) || flag > 1) {
        return false;
    }
    out = flag == 1;
    return true;
}

bool deserialize(std::string_view value, boost::logic::tribool& out) {
    std::uint8_t state = 0;
    // 0, 1 and 2 stand for false, true and indeterminate; a higher byte is refused and `out` keeps
    // its value.
    if (!read_number(value, 'E', state) || state > 2) {
        return false;
    }
    out = state == 2 ? boost::logic::tribool(boost::logic::indeterminate) : boost::logic::tribool(state == 1);
    return true;
}

bool deserialize(std::string_view value, double& out) { return read_number(value, 'F', out); }

bool deserialize(std::string_view value, std::string& out) {
    if (value.empty() || value[0] != 'G') {
        return false;
    }
    // Everything after the tag is text, zero bytes included, since the length comes from the
    // record and not from a terminator.
    out.assign(value.substr(1));
    return true;
}

bool deserialize(std::string_view value, boost::dynamic_bitset<>& out) {
    if (value.empty() || value[0] != 'H') {
        return false;
    }
    out = bits_of(value.substr(1));
    return true;
}

bool deserialize(std::string_view value, empty_aggregate&) { return read_tag_only(value, 'K'); }

bool deserialize(std::string_view value, std::vector<long long>& out) { return read_numbers(value, 'L', out); }

bool deserialize(std::string_view value, std::vector<double>& out) { return read_numbers(value, 'M', out); }

bool deserialize(std::string_view value, std::vector<std::string>& out) {
    return read_prefixed(value, 'N', out, [](std::string_view bytes) { return std::string(bytes); });
}

bool deserialize(std::string_view value, std::vector<boost::dynamic_bitset<>>& out) {
    return read_prefixed(value, 'O', out, bits_of);
}

bool deserialize(std::string_view value, empty_aggregate_of_aggregate&) { return read_tag_only(value, 'Q'); }

bool deserialize(std::string_view value, std::vector<std::vector<long long>>& out) {
    return read_nested_numbers(value, 'R', out);
}

bool deserialize(std::string_view value, std::vector<std::vector<double>>& out) {
    return read_nested_numbers(value, 'S', out);
}

bool deserialize(std::string_view value, const schema_definition& schema, enumeration_reference& out) {
    // The exact length, 17 bytes, makes both fixed-offset reads below stay inside the record.
    if (value.size() != 1 + 2 * sizeof(std::uint64_t) || value[0] != 'I') {
        return false;
    }
    const auto index = read_little_endian<std::int64_t>(value.data() + 1);
    const auto literal = read_little_endian<std::uint64_t>(value.data() + 1 + sizeof(std::int64_t));
    const auto& declarations = schema.declarations();
    // The sign is tested before the cast to unsigned, so the comparison with the list's size sees
    // only real positions.
    if (index < 0 || static_cast<std::uint64_t>(index) >= declarations.size()) {
        return false;
    }
    const enumeration_type* type = declarations[static_cast<std::size_t>(index)]->as_enumeration_type();
    // The index may name a declaration that is no enumeration, which gives a null type; the
    // literal is then checked against the type's own items. `out` is set only after all checks
    // have passed.
    if (type == nullptr || literal >= type->items().size()) {
        return false;
    }
    out = enumeration_reference{type, static_cast<std::size_t>(literal)};
    return true;
}

} // namespace kestrum::impl
