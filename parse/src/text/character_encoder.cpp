/*
 * Turns UTF-8 text into a quoted string literal, printable ASCII kept and other characters written
 * as hex runs, and converts between UTF-8 and code points; the encoder decodes once on
 * construction and builds the literal on conversion to a string.
 */
#include "kestrum/character_encoder.h"

#include "base/utf8.h"

#include <algorithm>
#include <boost/locale/encoding_utf.hpp>

namespace kestrum {

character_encoder::character_encoder(const std::string& utf8) : text_(convert_utf8(utf8)) {}

character_encoder::operator std::string() const {
    // One run width for the whole literal: four digits suffice unless a character lies beyond
    // the basic multilingual plane.
    const bool wide = std::any_of(text_.begin(), text_.end(), [](char32_t cp) { return cp >= 0x10000; });
    const int digits = wide ? 8 : 4;
    std::string out;
    out.reserve(text_.size() + 2);
    out += '\'';
    bool run_open = false;
    for (const char32_t cp : text_) {
        if (cp >= 0x20 && cp <= 0x7E) {
            // An open run must close first, or this character would be read as hex digits.
            if (run_open) {
                out += "\\X0\\";
                run_open = false;
            }
            out += static_cast<char>(cp);
            // Quote and backslash are doubled, since alone they would end the literal or start an
            // escape.
            if (cp == '\'' || cp == '\\') {
                out += static_cast<char>(cp);
            }
        } else {
            // Neighbouring characters share one run: U+0434 twice gives \X2\04340434\X0\.
            if (!run_open) {
                out += wide ? "\\X4\\" : "\\X2\\";
                run_open = true;
            }
            impl::append_hex(out, static_cast<std::uint32_t>(cp), digits, true);
        }
    }
    if (run_open) {
        out += "\\X0\\";
    }
    out += '\'';
    return out;
}

std::string encode_spf_string(const std::string& utf8) { return character_encoder(utf8); }

std::u32string convert_utf8(const std::string& utf8) {
    // Without the cast, a signed char above 0x7F would be negative and pass as ASCII.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::u32string(utf8.begin(), utf8.end());
    }
    // Malformed sequences are dropped, not thrown on.
    return boost::locale::conv::utf_to_utf<char32_t>(utf8, boost::locale::conv::skip);
}

std::string convert_utf8(const std::u32string& code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (const char32_t cp : code_points) {
        // Values failing this check vanish without a replacement character.
        if (impl::is_scalar_value(cp)) {
            impl::append_utf8(out, cp);
        }
    }
    return out;
}

} // namespace kestrum
