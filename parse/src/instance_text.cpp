#include "instance_text.h"

#include <charconv>
#include <cstddef>
#include <string_view>

namespace kestrum::impl {

std::string format_double(double x) {
    // std::to_chars gives the shortest round-tripping digits and never consults the locale.
    char buffer[64];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));

    const std::size_t e = text.find('e');
    if (e == std::string_view::npos) {
        return std::string(text) + "."; // infinities and NaN
    }
    std::string result;
    std::string_view mantissa = text.substr(0, e);
    if (mantissa.front() == '-') {
        result += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent = 0;
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

    const int p = static_cast<int>(digits.size());
    const int last = exponent - (p - 1); // power of ten of the last significant digit
    const int single = p == 1 ? 1 : 0;
    // The exponent form is taken exactly when it is strictly shorter than the fixed form.
    if (last > 5 - single || last < single - p - 3) {
        result += digits[0];
        result += '.';
        result.append(digits, 1);
        result += 'E';
        result += exponent < 0 ? '-' : '+';
        const std::string magnitude = std::to_string(exponent < 0 ? -exponent : exponent);
        if (magnitude.size() < 2) {
            result += '0';
        }
        result += magnitude;
    } else if (exponent < 0) {
        result += "0.";
        result.append(static_cast<std::size_t>(-exponent - 1), '0');
        result += digits;
    } else if (exponent >= p - 1) {
        result += digits;
        result.append(static_cast<std::size_t>(exponent - (p - 1)), '0');
        result += '.';
    } else {
        result.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
        result += '.';
        result.append(digits, static_cast<std::size_t>(exponent) + 1);
    }
    return result;
}

std::string format_binary(const boost::dynamic_bitset<>& bits) {
    const std::size_t n = bits.size();
    const std::size_t pad = (4 - n % 4) % 4;
    std::string text = "\"";
    text += static_cast<char>('0' + pad);
    // Walk the padded value four bits at a time from the top; padding bits read as zero.
    for (std::size_t top = n + pad; top >= 4; top -= 4) {
        unsigned digit = 0;
        for (std::size_t k = top; k > top - 4; --k) {
            digit = digit << 1 | (k - 1 < n && bits[k - 1] ? 1u : 0u);
        }
        text += "0123456789ABCDEF"[digit];
    }
    text += '"';
    return text;
}

} // namespace kestrum::impl
