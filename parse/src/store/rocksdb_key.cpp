#include "kestrum/rocksdb_key.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kestrum {

namespace {

constexpr std::size_t digit_count = 16;

// Keys are built often (every attribute read and write makes one), so they are written into one
// string sized once instead of being joined from temporaries.
void append_hex(std::string& key, unsigned long long n) {
    static constexpr char digits[] = "0123456789abcdef";
    const std::size_t at = key.size();
    key.resize(at + digit_count);
    for (std::size_t k = 0; k < digit_count; ++k) {
        key[at + k] = digits[(n >> (60 - 4 * k)) & 15];
    }
}

} // namespace

std::string hex_key(unsigned long long n) {
    std::string text;
    append_hex(text, n);
    return text;
}

namespace rocksdb_key {

// Room is left for what callers put after an instance prefix: an attribute index or the "_" of
// a declaration record.
std::string instance(bool is_entity, unsigned long long number) {
    std::string key;
    key.reserve(2 + digit_count + 1 + digit_count);
    key += is_entity ? "i|" : "t|";
    append_hex(key, number);
    key += '|';
    return key;
}

std::string attribute(bool is_entity, unsigned long long number, unsigned long long index) {
    std::string key = instance(is_entity, number);
    append_hex(key, index);
    return key;
}

std::string header_attribute(const std::string& name, unsigned long long index) {
    std::string key;
    key.reserve(2 + name.size() + 1 + digit_count);
    key += "h|";
    key += name;
    key += '|';
    append_hex(key, index);
    return key;
}

std::string type_list(unsigned long long declaration_index) {
    std::string key;
    key.reserve(2 + digit_count);
    key += "t|";
    append_hex(key, declaration_index);
    return key;
}

std::string inverse_prefix(unsigned long long referenced) {
    std::string key;
    key.reserve(2 + 3 * digit_count + 3);
    key += "v|";
    append_hex(key, referenced);
    key += '|';
    return key;
}

std::string inverse(unsigned long long referenced, unsigned long long entity_index, unsigned long long attribute_index) {
    std::string key = inverse_prefix(referenced);
    append_hex(key, entity_index);
    key += '|';
    append_hex(key, attribute_index);
    return key;
}

} // namespace rocksdb_key

std::string tuple_to_string_impl(const std::tuple<int, int, int>& key) {
    // Ids are unsigned 32-bit numbers: an id above 2^31 must not turn into sixteen "f" digits.
    std::string text = hex_key(static_cast<std::uint32_t>(std::get<0>(key)));
    text += '|';
    text += hex_key(static_cast<long long>(std::get<1>(key)));
    text += '|';
    text += hex_key(static_cast<long long>(std::get<2>(key)));
    return text;
}

std::tuple<int, int, int> key_from_string(const std::string& text) {
    // Split as line reading with "|" as the line end would: a piece after the last "|" counts only
    // when it is not empty, while an empty piece between two "|" counts.
    std::vector<std::string> pieces;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t bar = rest.find('|');
        pieces.emplace_back(rest.substr(0, bar));
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    }
    if (pieces.size() != 3) {
        throw std::runtime_error("Invalid tuple format");
    }
    const auto number = [](const std::string& piece) {
        return static_cast<int>(static_cast<std::uint32_t>(std::stoull(piece, nullptr, 16)));
    };
    return {number(pieces[0]), number(pieces[1]), number(pieces[2])};
}

} // namespace kestrum
