/*
 * Does the decoding work for string literals that does not depend on the reader type, and turns
 * binary literals into bitsets. While a literal is read, code page characters are looked up here
 * one at a time and the places of raw bytes are noted. Those bytes must be settled before the text
 * is rendered, because until then they are sign-extended values such as 0xFFFFFFC3, which are not
 * characters. Nothing is kept between calls, and bad input ends in an exception.
 */
#include "text/character_decoder_impl.h"

#include "kestrum/logger.h"
#include "base/utf8.h"

#include <algorithm>
#include <boost/dynamic_bitset.hpp>

namespace kestrum {

namespace impl {

// One row per page, indexed by page number minus one; a zero entry marks an ordinal without a
// character.
extern const std::int32_t codepage_data[16][256];

// Called for each lowercase digit, also when a literal is only skipped, unless the decoder's
// reporting flag is off.
void warn_lowercase_hex(logger& log, char digit, std::uint64_t offset) {
    log.message(logger::severity::warning, "SYN", 2,
                "Lowercase hexadecimal character '" + std::string(1, digit) + "' found at offset " +
                    std::to_string(offset) + ". It is recommended to use uppercase for hexadecimal.",
                express::base());
}

void warn_not_utf8(logger& log, std::uint64_t offset) {
    log.message(logger::severity::warning, "SYN", 3,
                "Byte outside UTF-8 text found in a string literal at offset " + std::to_string(offset) +
                    ". It is read as an ISO 8859-1 character; it is recommended to escape such characters.",
                express::base());
}

// `raw` lists, in order, the places in `text` that hold a raw byte (emitted sign-extended). Each
// valid UTF-8 sequence of adjacent raw bytes becomes its code point; every other raw byte becomes
// the code point of its value. Returns the index in `raw` of the first byte of the second kind,
// or the size of `raw` when there is none.
std::size_t settle_raw_bytes(std::u32string& text, const std::vector<std::pair<std::size_t, std::uint64_t>>& raw) {
    std::size_t first_other = raw.size();
    // Positions to delete are only collected here, since erasing at once would shift the later
    // positions held in `raw`.
    std::vector<std::size_t> absorbed;
    for (std::size_t j = 0; j < raw.size();) {
        const std::size_t at = raw[j].first;
        const unsigned lead = text[at] & 0xFF;
        const std::size_t length = utf8_sequence_length(lead);
        bool valid = length != 0 && j + length <= raw.size();
        char32_t code_point = lead & (0x7Fu >> length);
        for (std::size_t k = 1; valid && k < length; ++k) {
            const unsigned byte = text[raw[j + k].first] & 0xFF;
            // The bytes must also be neighbours in `text`: an escape decoded between two raw bytes
            // leaves a gap and breaks the sequence.
            valid = raw[j + k].first == at + k && (k != 1 || valid_second_byte(lead, byte)) && (byte & 0xC0) == 0x80;
            // For C3 A9 the lead leaves 0x03, and 0x03 << 6 | 0x29 gives U+00E9.
            code_point = code_point << 6 | (byte & 0x3F);
        }
        if (valid) {
            text[at] = code_point;
            for (std::size_t k = 1; k < length; ++k) {
                absorbed.push_back(at + k);
            }
            j += length;
        } else {
            text[at] = lead;
            first_other = std::min(first_other, j);
            ++j;
        }
    }
    if (!absorbed.empty()) {
        std::size_t out = 0;
        std::size_t next = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            // `absorbed` is in ascending order, so one pass with a single cursor closes all the
            // gaps.
            if (next < absorbed.size() && absorbed[next] == i) {
                ++next;
                continue;
            }
            text[out++] = text[i];
        }
        text.resize(out);
    }
    return first_other;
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
            // An escape can yield a value that is no character, such as the surrogate 0xD800; it
            // is left out of the output.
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
    // Pages count from 1, so the decoder's page letter A reads row 0.
    const int code_point = impl::codepage_data[page - 1][ordinal];
    if (code_point == 0) {
        throw exception("Character not defined");
    }
    return code_point;
}

boost::dynamic_bitset<unsigned long> binary_from_text(const std::string& body) {
    // A lone nonzero first digit is refused because the bit count below would wrap under zero.
    if (body.empty() || body[0] < '0' || body[0] > '3' || (body.size() == 1 && body[0] != '0')) {
        throw exception("token is not a valid binary sequence");
    }
    const std::size_t unused = static_cast<std::size_t>(body[0] - '0');
    std::size_t bit = 4 * (body.size() - 1) - unused;
    boost::dynamic_bitset<unsigned long> bits(bit);
    for (std::size_t i = 1; i < body.size(); ++i) {
        const char c = body[i];
        // Adding 9 puts a letter's value in the low four bits: 'A' is 0x41, plus 9 is 0x4A, giving
        // 10.
        const unsigned value = static_cast<unsigned>(c >= 'A' ? c + 9 : c) & 0xF;
        // The unused bits are the top ones of the first hex digit. "16" has one, so 6 fills three
        // bits as 110, the leftmost at the highest index.
        for (int b = (i == 1 ? 4 - static_cast<int>(unused) : 4) - 1; b >= 0; --b) {
            bits[--bit] = (value >> b) & 1;
        }
    }
    return bits;
}

} // namespace kestrum
