#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::impl {

inline bool is_scalar_value(char32_t cp) { return cp < 0x110000 && (cp < 0xD800 || cp > 0xDFFF); }

// The length of the UTF-8 sequence that `lead` begins, 0 when no valid sequence begins with it.
inline std::size_t utf8_sequence_length(unsigned lead) {
    if (lead >= 0xC2 && lead <= 0xDF) {
        return 2;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        return 4;
    }
    return 0;
}

// Whether `second` may follow `lead`: no overlong forms, no surrogates, nothing beyond U+10FFFF.
inline bool valid_second_byte(unsigned lead, unsigned second) {
    if ((second & 0xC0) != 0x80) {
        return false;
    }
    return !(lead == 0xE0 && second < 0xA0) && !(lead == 0xED && second > 0x9F) && !(lead == 0xF0 && second < 0x90) &&
           !(lead == 0xF4 && second > 0x8F);
}

// The length of the valid UTF-8 sequence at `at` in `text`, with its code point in `code_point`;
// 0 when the byte there begins none (a lone or cut sequence, an overlong form, a surrogate or a
// value beyond U+10FFFF). ASCII is a sequence of one.
inline std::size_t utf8_sequence_at(std::string_view text, std::size_t at, char32_t& code_point) {
    const unsigned lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    const std::size_t length = utf8_sequence_length(lead);
    if (length == 0 || text.size() - at < length ||
        !valid_second_byte(lead, static_cast<unsigned char>(text[at + 1]))) {
        return 0;
    }
    char32_t value = lead & (0x7Fu >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned byte = static_cast<unsigned char>(text[at + k]);
        if ((byte & 0xC0) != 0x80) {
            return 0;
        }
        value = value << 6 | (byte & 0x3F);
    }
    code_point = value;
    return length;
}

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
