#include "kestrum/rocksdb_key.h"

#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kestrum {

std::string hex_key(unsigned long long n) {
    static constexpr char digits[] = "0123456789abcdef";
    char text[16];
    for (int k = 0; k < 16; ++k) {
        text[k] = digits[(n >> (60 - 4 * k)) & 15];
    }
    return std::string(text, sizeof text);
}

namespace rocksdb_key {

std::string instance(bool is_entity, unsigned long long number) {
    std::string key = is_entity ? "i|" : "t|";
    key += hex_key(number);
    key += '|';
    return key;
}

std::string attribute(bool is_entity, unsigned long long number, unsigned long long index) {
    return instance(is_entity, number) + hex_key(index);
}

std::string header_attribute(const std::string& name, unsigned long long index) {
    std::string key = "h|";
    key += name;
    key += '|';
    key += hex_key(index);
    return key;
}

std::string type_list(unsigned long long declaration_index) { return "t|" + hex_key(declaration_index); }

std::string inverse_prefix(unsigned long long referenced) {
    std::string key = "v|";
    key += hex_key(referenced);
    key += '|';
    return key;
}

std::string inverse(unsigned long long referenced, unsigned long long entity_index, unsigned long long attribute_index) {
    std::string key = inverse_prefix(referenced);
    key += hex_key(entity_index);
    key += '|';
    key += hex_key(attribute_index);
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
