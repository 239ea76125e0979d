#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

namespace kestrum::impl {

inline bool is_scalar_value(char32_t cp) { return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF); }

// Appends one Unicode scalar value as UTF-8; callers filter with is_scalar_value first.
inline void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Zero-filled hexadecimal of at least `digits` digits, written without streams so that no
// process locale can change it.
inline void append_hex(std::string& out, std::uint32_t value, int digits, bool upper) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    int length = 1;
    while (length < 8 && (value >> (4 * length)) != 0) {
        ++length;
    }
    for (int i = std::max(length, digits) - 1; i >= 0; --i) {
        out += alphabet[(value >> (4 * i)) & 0xF];
    }
}

} // namespace kestrum::impl
