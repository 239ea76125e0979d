#include "text/character_decoder_impl.h"

#include "kestrum/logger.h"
#include "text/utf8.h"

#include <algorithm>
#include <boost/dynamic_bitset.hpp>

namespace kestrum {

namespace impl {

extern const std::int32_t codepage_data[16][256];

void warn_lowercase_hex(logger& log, char digit, std::uint64_t offset) {
    log.message(logger::severity::warning, "SYN", 2,
                "Lowercase hexadecimal character '" + std::string(1, digit) + "' found at offset " +
                    std::to_string(offset) + ". It is recommended to use uppercase for hexadecimal.",
                express::base());
}

std::string render_code_points(const std::u32string& code_points, int mode, char substitution) {
    std::string out;
    switch (mode) {
    case 0:
        out.reserve(code_points.size());
        for (const char32_t cp : code_points) {
            out += cp >= 0x20 && cp <= 0x7E ? static_cast<char>(cp) : substitution;
        }
        return out;
    case 1:
        if (std::all_of(code_points.begin(), code_points.end(), [](char32_t cp) { return cp <= 126; })) {
            return std::string(code_points.begin(), code_points.end());
        }
        out.reserve(code_points.size() * 2);
        for (const char32_t cp : code_points) {
            if (is_scalar_value(cp)) {
                append_utf8(out, cp);
            }
        }
        return out;
    case 2:
        out.reserve(code_points.size());
        for (const char32_t cp : code_points) {
            if (cp >= 0x20 && cp <= 0x7E) {
                out += static_cast<char>(cp);
            } else {
                out += "\\u";
                append_hex(out, static_cast<std::uint32_t>(cp), 4, false);
            }
        }
        return out;
    default:
        throw exception("Invalid conversion mode");
    }
}

} // namespace impl

int convert_codepage(int page, int ordinal) {
    if (page < 1 || page > 16 || page == 12) {
        throw exception("Invalid codepage");
    }
    if (ordinal < 0 || ordinal > 255) {
        throw exception("Invalid character ordinal");
    }
    const int code_point = impl::codepage_data[page - 1][ordinal];
    if (code_point == 0) {
        throw exception("Character not defined");
    }
    return code_point;
}

boost::dynamic_bitset<unsigned long> binary_from_text(const std::string& body) {
    if (body.empty() || body[0] < '0' || body[0] > '3' || (body.size() == 1 && body[0] != '0')) {
        throw exception("token is not a valid binary sequence");
    }
    const std::size_t unused = static_cast<std::size_t>(body[0] - '0');
    std::size_t bit = 4 * (body.size() - 1) - unused;
    boost::dynamic_bitset<unsigned long> bits(bit);
    for (std::size_t i = 1; i < body.size(); ++i) {
        const char c = body[i];
        const unsigned value = static_cast<unsigned>(c >= 'A' ? c + 9 : c) & 0xF;
        for (int b = (i == 1 ? 4 - static_cast<int>(unused) : 4) - 1; b >= 0; --b) {
            bits[--bit] = (value >> b) & 1;
        }
    }
    return bits;
}

} // namespace kestrum
