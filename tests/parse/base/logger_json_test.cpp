/*
 * Feeds chosen and random bytes to JSON loggers and checks the lines they write. Each text goes to
 * one logger with a narrow stream and one with a wide stream. The narrow line is parsed by
 * strict_reader and its members compared with characters_of, which works out the expected
 * characters from the raw bytes; the wide line is turned back into UTF-8 and must equal the narrow
 * one up to the time. decode_utf8 serves both the reader and the expectation, so a mistake in it
 * could hide in both.
 */
#include "kestrum/logger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The logger's JSON lines read back by a strict reader of one JSON object of strings: every string
// must be valid UTF-8 (RFC 3629) and every escape well formed, lone surrogates included.

namespace {

using kestrum::logger;

// One UTF-8 sequence at `at`, decoded by the general rule and then checked for the forms RFC 3629
// forbids; nullopt when the bytes there are not one.
std::optional<std::pair<char32_t, std::size_t>> decode_utf8(std::string_view text, std::size_t at) {
    // Needs at < text.size(). The cast through unsigned char keeps bytes from 0x80 up from turning
    // negative where char is signed.
    const unsigned lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 0;
    char32_t value = 0;
    if (lead < 0x80) {
        return std::pair<char32_t, std::size_t>{lead, 1};
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        // A continuation byte (0x80 to 0xBF) or 0xF8 and above can't start a sequence.
        return std::nullopt;
    }
    if (at + length > text.size()) {
        return std::nullopt;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const unsigned byte = static_cast<unsigned char>(text[at + k]);
        if ((byte & 0xC0) != 0x80) {
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = value << 6 | (byte & 0x3F);
    }
    // Indexed by sequence length: a smaller value had a shorter form. C0 AF decodes to 0x2F, below
    // 0x80, and is refused as overlong; ED A0 80 gives the surrogate 0xD800, and F4 90 80 80 gives
    // 0x110000, beyond the last code point.
    constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < smallest[length] || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
        return std::nullopt;
    }
    return std::pair<char32_t, std::size_t>{value, length};
}

// A one-pass reader: at_ only moves forward and never beyond the end, and a failed read is not
// rewound, so one instance serves one call of object(). It accepts just what the logger is
// expected to write, so white space between tokens, an empty object and values other than strings
// are all refused.
class strict_reader {
public:
    explicit strict_reader(std::string_view text) : text_(text) {}

    // The members of the object that makes up the whole text; nullopt for anything else.
    std::optional<std::vector<std::pair<std::u32string, std::u32string>>> object() {
        std::vector<std::pair<std::u32string, std::u32string>> members;
        if (!take('{')) {
            return std::nullopt;
        }
        // A comma must be followed by another member, so a trailing one fails in string().
        do {
            auto key = string();
            if (!key || !take(':')) {
                return std::nullopt;
            }
            auto value = string();
            if (!value) {
                return std::nullopt;
            }
            members.emplace_back(std::move(*key), std::move(*value));
        } while (take(','));
        if (!take('}') || at_ != text_.size()) {
            return std::nullopt;
        }
        return members;
    }

private:
    // Moves on only when the character matches, so callers can use it to probe for an optional
    // comma.
    bool take(char c) {
        if (at_ < text_.size() && text_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::optional<unsigned> hex4() {
        // The subtraction can't wrap, because at_ never exceeds the size.
        if (text_.size() - at_ < 4) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[at_++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return value;
    }

    // Called with the backslash already consumed; leaves at_ behind the whole escape, including
    // both halves of a surrogate pair.
    std::optional<char32_t> escape() {
        if (at_ == text_.size()) {
            return std::nullopt;
        }
        switch (text_[at_++]) {
        case '"':
            return U'"';
        case '\\':
            return U'\\';
        case '/':
            return U'/';
        case 'b':
            return U'\b';
        case 'f':
            return U'\f';
        case 'n':
            return U'\n';
        case 'r':
            return U'\r';
        case 't':
            return U'\t';
        case 'u':
            break;
        default:
            return std::nullopt;
        }
        const auto unit = hex4();
        // A low surrogate is valid only as the second half of a pair, read further down.
        if (!unit || (*unit >= 0xDC00 && *unit <= 0xDFFF)) {
            return std::nullopt;
        }
        if (*unit < 0xD800 || *unit > 0xDBFF) {
            return *unit;
        }
        if (!take('\\') || !take('u')) {
            return std::nullopt;
        }
        const auto low = hex4();
        if (!low || *low < 0xDC00 || *low > 0xDFFF) {
            return std::nullopt;
        }
        // Each half supplies ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        return 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00);
    }

    std::optional<std::u32string> string() {
        if (!take('"')) {
            return std::nullopt;
        }
        std::u32string value;
        while (at_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c == '"') {
                ++at_;
                return value;
            }
            // JSON requires control characters below 0x20 to be escaped; 0x7F may stand as it is.
            if (c < 0x20) {
                return std::nullopt;
            }
            if (c == '\\') {
                ++at_;
                const auto character = escape();
                if (!character) {
                    return std::nullopt;
                }
                value += *character;
                continue;
            }
            const auto sequence = decode_utf8(text_, at_);
            if (!sequence) {
                return std::nullopt;
            }
            value += sequence->first;
            at_ += sequence->second;
        }
        // The text ended before the closing quote.
        return std::nullopt;
    }

    // A view only: the text must outlive the reader.
    std::string_view text_;
    std::size_t at_ = 0;
};

// The characters a text stands for: valid UTF-8 as its characters, any other byte as the ISO
// 8859-1 character of its value.
std::u32string characters_of(std::string_view bytes) {
    std::u32string characters;
    for (std::size_t at = 0; at < bytes.size();) {
        const auto sequence = decode_utf8(bytes, at);
        characters += sequence ? sequence->first : static_cast<unsigned char>(bytes[at]);
        // After a bad byte only that byte is skipped, so the next one gets its own chance to start
        // a sequence: E2 82 7A gives U+00E2, U+0082 and 'z'.
        at += sequence ? sequence->second : 1;
    }
    return characters;
}

// Expects Unicode scalar values and does not check them. Shifts bind tighter than & and |, so c >>
// 6 & 0x3F takes the six bits above the lowest six. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that
// is C3 A9.
std::string utf8_of(const std::u32string& characters) {
    std::string out;
    for (const char32_t c : characters) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += {static_cast<char>(0xC0 | c >> 6), static_cast<char>(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            out += {static_cast<char>(0xE0 | c >> 12), static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                    static_cast<char>(0x80 | (c & 0x3F))};
        } else {
            out += {static_cast<char>(0xF0 | c >> 18), static_cast<char>(0x80 | (c >> 12 & 0x3F)),
                    static_cast<char>(0x80 | (c >> 6 & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
        }
    }
    return out;
}

// A wide line in UTF-8, or nullopt when a wide character is no Unicode scalar value.
std::optional<std::string> utf8_of(const std::wstring& wide) {
    std::u32string characters;
    for (const wchar_t c : wide) {
        // Where wchar_t is signed, a negative value becomes a huge one here and fails the range
        // check. One wide character has to hold one whole code point: surrogate pairs are refused
        // too.
        const auto value = static_cast<std::uint32_t>(c);
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return std::nullopt;
        }
        characters += static_cast<char32_t>(value);
    }
    return utf8_of(characters);
}

// The line up to its time, which may differ between two lines written one after the other.
std::string before_time(const std::string& line) { return line.substr(0, line.find(",\"time\":")); }

// Keeps nullopt as it is, so a wide line with an invalid character compares unequal to the narrow
// line instead of passing.
std::optional<std::string> before_time(const std::optional<std::string>& line) {
    return line ? std::optional<std::string>(before_time(*line)) : std::nullopt;
}

struct json_lines {
    std::string narrow;
    std::wstring wide;
};

// The two loggers write one after the other, so their times may differ; callers compare the lines
// through before_time.
json_lines logged_as_json(const std::string& code, const std::string& text) {
    std::ostringstream narrow;
    std::wostringstream wide;
    logger a;
    logger b;
    a.output_format(logger::json);
    b.output_format(logger::json);
    a.set_output(nullptr, &narrow);
    b.set_output(static_cast<std::wostream*>(nullptr), &wide);
    a.message(logger::error, code, text, {});
    b.message(logger::error, code, text, {});
    return {narrow.str(), wide.str()};
}

// The line's members, read strictly; the line must end in one newline.
std::vector<std::pair<std::u32string, std::u32string>> read_line(const std::string& line) {
    EXPECT_TRUE(!line.empty() && line.back() == '\n') << line;
    // Drops the newline, which the strict reader would refuse. The check for an empty line keeps
    // size() - 1 from wrapping.
    const std::string_view object(line.data(), line.empty() ? 0 : line.size() - 1);
    const auto members = strict_reader(object).object();
    EXPECT_TRUE(members.has_value()) << "not strict UTF-8 JSON: " << line;
    return members.value_or(std::vector<std::pair<std::u32string, std::u32string>>{});
}

// Returns the first member with that key, so a duplicate goes unnoticed. A missing key is recorded
// as a failure and gives an empty string, which lets the caller carry on.
std::u32string member(const std::vector<std::pair<std::u32string, std::u32string>>& members, std::u32string_view key) {
    for (const auto& [k, v] : members) {
        if (k == key) {
            return v;
        }
    }
    ADD_FAILURE() << "no member " << utf8_of(std::u32string(key));
    return {};
}

TEST(logger_json, bytes_outside_utf8_are_escaped_and_utf8_is_kept) {
    struct byte_case {
        const char* name;
        std::string text;
        std::string written; // as it appears between the quotes of "message"
    };
    // A \x escape in a literal takes in every hex digit after it, so text following one must not
    // begin with 0-9 or a-f in either case. The control character case passes its length because
    // its last byte is a NUL, where a plain literal would end.
    const std::vector<byte_case> cases = {
        {"lone byte in a name", "IFCBEA\xC5(", "IFCBEA\\u00C5("},
        {"two-byte character", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"three-byte character", "\xE2\x82\xAC", "\xE2\x82\xAC"},
        {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"overlong slash", "\xC0\xAF", "\\u00C0\\u00AF"},
        {"overlong three bytes", "\xE0\x80\xAF", "\\u00E0\\u0080\\u00AF"},
        {"surrogate", "\xED\xA0\x80", "\\u00ED\\u00A0\\u0080"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\\u00F4\\u0090\\u0080\\u0080"},
        {"cut at the end", "a\xE2\x82", "a\\u00E2\\u0082"},
        {"cut before ASCII", "\xE2\x82z", "\\u00E2\\u0082z"},
        {"lone continuation byte", "\x80", "\\u0080"},
        {"control characters", std::string("\x01\x1F\x7F\n\0", 5), "\\u0001\\u001F\x7F\\n\\u0000"},
        {"quotes, backslash and slash", "\"\\/", "\\\"\\\\\\/"},
    };
    for (const auto& c : cases) {
        const json_lines lines = logged_as_json("SYN001", c.text);
        // The closing quote and comma in the searched text pin down the end of the value, so extra
        // characters after it would fail.
        EXPECT_NE(lines.narrow.find("\"message\":\"" + c.written + "\","), std::string::npos)
            << c.name << ": " << lines.narrow;
        EXPECT_EQ(member(read_line(lines.narrow), U"message"), characters_of(c.text)) << c.name;
        EXPECT_EQ(before_time(utf8_of(lines.wide)), before_time(lines.narrow)) << c.name;
    }
}

TEST(logger_json, random_bytes_always_give_strict_json_of_the_same_characters) {
    std::mt19937 random(20261215);
    // Whole characters among the random bytes, so that valid sequences meet broken ones.
    const std::vector<std::string> pieces = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\""};
    for (int round = 0; round < 3000; ++round) {
        std::string code;
        std::string text;
        const int length = static_cast<int>(random() % 24);
        for (int i = 0; i < length; ++i) {
            if (random() % 4 == 0) {
                text += pieces[random() % pieces.size()];
            } else {
                text += static_cast<char>(random() % 256);
            }
        }
        // The code gets random bytes as well, since it must be escaped just like the message.
        for (int i = 0; i < 6; ++i) {
            code += static_cast<char>(random() % 256);
        }
        const json_lines lines = logged_as_json(code, text);
        const auto members = read_line(lines.narrow);
        // read_line only records its failures, so this stops the test instead of repeating them
        // for thousands of rounds. It also sees failures recorded by the comparisons of the round
        // before.
        ASSERT_FALSE(::testing::Test::HasFailure()) << "round " << round;
        EXPECT_EQ(member(members, U"message"), characters_of(text)) << "round " << round;
        EXPECT_EQ(member(members, U"code"), characters_of(code)) << "round " << round;
        EXPECT_EQ(before_time(utf8_of(lines.wide)), before_time(lines.narrow)) << "round " << round;
    }
}

TEST(logger_json, appended_json_reaches_a_wide_sink_as_its_characters) {
    std::wostringstream out;
    logger main;
    main.output_format(logger::json);
    main.set_output(static_cast<std::wostream*>(nullptr), &out);
    logger worker;
    worker.output_format(logger::json);
    // Both streams are null, so the worker's line is read from get_log.
    worker.set_output(static_cast<std::ostream*>(nullptr), static_cast<std::ostream*>(nullptr));
    worker.message(logger::error, "caf\xC3\xA9 \xC5", {});
    // Taken before append, so the comparison doesn't depend on what append leaves in the worker.
    const std::string text = worker.get_log();
    main.append(worker);
    // Compared in full, time included: the worker's finished line is passed on, not written anew.
    EXPECT_EQ(utf8_of(out.str()), text);
    EXPECT_EQ(member(read_line(text), U"message"), U"caf\u00E9 \u00C5");
}

} // namespace
