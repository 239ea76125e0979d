#include "base/json_text.h"

#include "base/utf8.h"

#include <type_traits>

namespace kestrum::impl {

namespace {

// Wide sinks take one wide character per code point.
static_assert(sizeof(wchar_t) >= 4, "a wide character must hold every Unicode code point");

template <class Ch>
void append_ascii(std::basic_string<Ch>& out, std::string_view ascii) {
    // Converts char by char, which keeps the value for ASCII only; other UTF-8 bytes would not
    // become their character in a wide string.
    out.append(ascii.begin(), ascii.end());
}

template <class Ch>
void append_unicode_escape(std::basic_string<Ch>& out, unsigned value) {
    std::string escape = "\\u";
    append_hex(escape, value, 4, true);
    append_ascii(out, escape);
}

// The short escape of an ASCII character, or nothing when it stands for itself.
std::string_view short_escape(char c) {
    switch (c) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '/':
        return "\\/";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return {};
    }
}

} // namespace

template <class Ch>
std::basic_string<Ch> json_string(std::string_view text) {
    std::basic_string<Ch> out;
    out.reserve(text.size() + 2);
    out += Ch('"');
    for (std::size_t at = 0; at < text.size();) {
        const unsigned byte = static_cast<unsigned char>(text[at]);
        char32_t code_point = 0;
        const std::size_t length = utf8_sequence_at(text, at, code_point);
        if (const std::string_view escape = short_escape(text[at]); !escape.empty()) {
            append_ascii(out, escape);
        } else if (length == 0 || byte < 0x20) {
            append_unicode_escape(out, byte);
        } else if constexpr (std::is_same_v<Ch, char>) {
            out.append(text.substr(at, length));
        } else {
            out += static_cast<wchar_t>(code_point);
        }
        // An invalid byte has length 0; stepping over it alone keeps the loop moving and lets the
        // next byte start a sequence.
        at += length == 0 ? 1 : length;
    }
    out += Ch('"');
    return out;
}

template std::string json_string<char>(std::string_view);
template std::wstring json_string<wchar_t>(std::string_view);

} // namespace kestrum::impl
