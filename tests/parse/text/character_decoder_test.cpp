/*
 * Decodes quoted string literals and compares the text, the cursor's end position and the errors
 * with fixed transcripts. Most tests run a literal through every reader kind by way of
 * decode_literal; others feed a full buffer reader by hand, to check decoding at a given offset or
 * the output modes. The output mode and substitution character are static to a decoder type, so a
 * test that changes them must put them back for the tests that follow. The last tests call the
 * code page and binary literal functions directly.
 */
#include "kestrum/character_decoder.h"
#include "kestrum/character_encoder.h"
#include "kestrum/exception.h"
#include "kestrum/logger.h"
#include "parse/streamer_fixture.h"

#include <boost/dynamic_bitset.hpp>
#include <gtest/gtest.h>

#include <random>

namespace {

using namespace kestrum;

using full_decoder = character_decoder<file_reader<full_buffer_impl>>;

// Decodes (or skips) the literal whose opening quote is the text's first byte; the transcript is
// the text, the cursor's final offset, or the error with the cursor's offset.
template <bool Skip = false>
auto decode_literal(logger& log) {
    // The logger is captured by reference and must outlive the callable.
    return [&log](auto& reader, std::uint64_t base) -> std::string {
        // Decoding starts behind the opening quote, so the cursor is put one byte past the
        // literal's start.
        reader.seek(base + 1);
        character_decoder<std::remove_reference_t<decltype(reader)>> decoder(&reader, log);
        try {
            std::string text;
            if constexpr (Skip) {
                decoder.skip();
            } else {
                // The conversion to std::string is what runs the decoder and moves the reader past
                // the closing quote.
                text = decoder;
            }
            return text + "|" + std::to_string(reader.offset() - base);
        } catch (const std::exception& e) {
            // The offset after the bar shows where the cursor was left. A syntax error leaves it
            // on the offending byte, as in "Unexpected 'Q' at offset 2|2".
            return "error: " + test::relative_offsets(e.what(), base) + "|" + std::to_string(reader.offset() - base);
        }
    };
}

std::string decode(const std::string& literal) {
    logger log;
    return test::same_through_every_kind(literal, decode_literal(log));
}

TEST(character_decoder, decodes_every_escape_identically_through_every_reader_kind) {
    const std::pair<std::string, std::string> cases[] = {
        {"'abc'", "abc|5"},
        {"'it''s'", "it's|7"},
        {"'a\\\\b'", "a\\b|6"},
        {"''", "|2"},
        {"'ab',x", "ab|4"},
        {"'abc", "abc|4"},  // the end of the input ends the literal
        {std::string("'a\0b'", 5), "a|2"},  // so does a NUL byte, which is not consumed
        {"'\\X\\E9'", "\xC3\xA9|7"},
        {"'\\S\\i'", "\xC3\xA9|6"},
        {"'\\PB\\\\S\\i'", "\xC3\xA9|10"},
        {"'\\PE\\\\S\\D'", "\xD0\xA4|10"},
        {"'\\PF\\\\S\\G'", "\xD8\xA7|10"},  // Arabic alef: \PF\ selects ISO 8859-6 like any page
        {"'\\PI\\\\S\\P'", "\xC4\x9E|10"},
        {"'\\X2\\00E9\\X0\\'", "\xC3\xA9|14"},
        {"'\\X2\\00E900410042\\X0\\'", "\xC3\xA9" "AB|22"},
        {"'\\X2\\D83DDE00\\X0\\'", "|18"},  // surrogates are not combined; UTF-8 drops them
        {"'\\X4\\0001F600\\X0\\'", "\xF0\x9F\x98\x80|18"},
        {"'\\N\\\\F\\x'", "x|9"},
        {"'a\xE9z'", "a\xC3\xA9z|5"},  // an unescaped byte that is no UTF-8 is read as ISO 8859-1
        {"'\\Q'", "error: Unexpected 'Q' at offset 2|2"},
        {"'\\X2\\\\X0\\'", "error: Unexpected '0' at offset 7|7"},
        {"'\\X\\G0'", "error: Unexpected 'G' at offset 4|4"},
        {"'\\PC\\\\S\\%'", "error: Character not defined|8"},  // position A5 of ISO 8859-3
    };
    for (const auto& [literal, expected] : cases) {
        EXPECT_EQ(decode(literal), expected) << literal;
    }
}

// Other programs write raw UTF-8, or a code page, where escapes belong. No byte is lost: UTF-8
// sequences are their characters, any other byte is its ISO 8859-1 character, and a literal that
// holds such a byte is named once, by the offset of its first such byte.
TEST(character_decoder, raw_bytes_are_utf8_or_else_iso_8859_1_with_one_warning) {
    // Offsets count from the opening quote. In the fourth row the valid two-byte sequence fills 1
    // and 2, so the warning names 3. In the last row 0xC3 and 0xAB would form one character if
    // joined, but the escape between them keeps them apart, so both become ISO 8859-1 characters.
    const std::pair<std::string, std::string> cases[] = {
        {"'Zo\xC3\xAB'", "Zo\xC3\xAB|6"},
        {"'\xF0\x9F\x98\x80!'", "\xF0\x9F\x98\x80!|7"},
        {"'\xE9t\xE9'", "\xC3\xA9t\xC3\xA9|5 warning at 1"},
        {"'\xC3\xAB\xE9'", "\xC3\xAB\xC3\xA9|5 warning at 3"},
        {"'a\xC3'", "a\xC3\x83|4 warning at 2"},                      // a sequence cut short
        {"'\xC0\xAF'", "\xC3\x80\xC2\xAF|4 warning at 1"},          // an overlong form
        {"'\xED\xA0\x80'", "\xC3\xAD\xC2\xA0\xC2\x80|5 warning at 1"},  // a surrogate
        {"'\xC3\\X\\41\xAB'", "\xC3\x83" "A\xC2\xAB|9 warning at 1"},  // split by an escape
    };
    for (const auto& [literal, expected] : cases) {
        const auto read = [](auto& reader, std::uint64_t base) {
            // A fresh logger per reader kind keeps a warning from an earlier run from being found
            // in a later one.
            logger log;
            test::keep_log(log);
            std::string text = decode_literal(log)(reader, base);
            const std::string marker = "found in a string literal at offset ";
            if (const std::size_t at = log.get_log().find(marker); at != std::string::npos) {
                // std::stoull stops at the first character that is not a digit, so the rest of the
                // message does no harm. The logged offset is absolute, hence the subtraction.
                text += " warning at " + std::to_string(std::stoull(log.get_log().substr(at + marker.size())) - base);
            }
            // The first and last occurrence coincide when the code appears once, and also when it
            // is absent, since both searches then give npos.
            EXPECT_EQ(log.get_log().find("SYN003"), log.get_log().rfind("SYN003"));
            return text;
        };
        EXPECT_EQ(test::same_through_every_kind(literal, read), expected) << literal;
    }
}

// Skipping yields no text, so a transcript starts with the bar. The undefined character of page 3
// makes decoding fail, but skipping passes over it to offset 10, while the unknown escape \Q is
// refused in both.
TEST(character_decoder, skip_checks_the_same_syntax_without_looking_up_characters) {
    logger log;
    const std::pair<std::string, std::string> cases[] = {
        {"'\\X2\\00E9\\X0\\',", "|14"},
        {"'it''s'", "|7"},
        {"'\\PC\\\\S\\%'", "|10"},
        {"'\\Q'", "error: Unexpected 'Q' at offset 2|2"},
    };
    for (const auto& [literal, expected] : cases) {
        EXPECT_EQ(test::same_through_every_kind(literal, decode_literal<true>(log)), expected) << literal;
    }
}

// Plain text is tested many bytes at a time; a byte that needs the rules must be found wherever it
// falls in such a block, and wherever a page edge cuts the block.
TEST(character_decoder, bytes_that_need_the_rules_are_found_at_every_position_of_long_plain_text) {
    logger log;
    const std::string plain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    // The bound is inclusive: with 40 letters the special byte takes 41 positions, from right
    // after the opening quote to right before the closing one.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
        const std::string before = plain.substr(0, at);
        const std::string after = plain.substr(at);
        // Entries pair up by index with the expected texts below, so both arrays must keep the
        // same order. The NUL is added as a one-byte string because a "\0" literal would append
        // nothing.
        const std::string literals[] = {
            "'" + before + "''" + after + "'",      "'" + before + "\\\\" + after + "'",
            "'" + before + "\\X\\E9" + after + "'", "'" + before + "\xE9" + after + "'",
            "'" + before + "',x" + after,           "'" + before + std::string(1, '\0') + after + "'",
        };
        // The first four are consumed whole, so they end at the literal's size. With 3 letters
        // before it, the early closing quote stands at offset 4 and the cursor stops at 5, which
        // is at + 2. The NUL stands at that same place but is not consumed, giving at + 1.
        const std::string expected[] = {
            before + "'" + after + "|" + std::to_string(literals[0].size()),
            before + "\\" + after + "|" + std::to_string(literals[1].size()),
            before + "\xC3\xA9" + after + "|" + std::to_string(literals[2].size()),
            before + "\xC3\xA9" + after + "|" + std::to_string(literals[3].size()),  // read as ISO 8859-1
            before + "|" + std::to_string(at + 2),
            before + "|" + std::to_string(at + 1),  // the NUL ends the literal and stays
        };
        for (std::size_t i = 0; i < std::size(literals); ++i) {
            EXPECT_EQ(test::same_through_every_kind(literals[i], decode_literal(log)), expected[i]) << literals[i];
        }
    }
}

// get takes the offset after an opening quote and advances it past the closing one, leaving the
// reader where it was. The first literal opens at 2, so its body starts at 3 and its closing quote
// at 11 moves pos to 12.
TEST(character_decoder, get_decodes_at_an_offset_without_moving_the_reader) {
    logger log;
    file_reader<full_buffer_impl> reader(caller_fed_tag{});
    reader.source()->push_next_page("x,'\\PE\\\\S\\D','\\S\\D'");
    full_decoder decoder(&reader, log);
    std::size_t pos = 3;
    EXPECT_EQ(decoder.get(pos), "\xD0\xA4");
    EXPECT_EQ(pos, 12u);
    // a code page chosen in one literal does not carry over to the next
    pos = 14;
    EXPECT_EQ(decoder.get(pos), "\xC3\x84");
    EXPECT_EQ(reader.offset(), 0u);
    // The text has 19 bytes, so 100 lies beyond it and must throw; reaching ADD_FAILURE means that
    // it did not.
    pos = 100;
    try {
        decoder.get(pos);
        ADD_FAILURE();
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "seek out of range");
    }
}

TEST(character_decoder, lowercase_hexadecimal_digits_are_read_with_a_warning) {
    logger log;
    log.output_format(logger::format::in_memory);
    const auto transcripts = test::read_through_every_kind("'\\X\\e9'", decode_literal(log));
    for (const auto& [kind, transcript] : transcripts) {
        EXPECT_EQ(transcript, "\xC3\xA9|7") << kind;
    }
    // The literal has a single lowercase digit, the "e", so the count equals the number of reader
    // kinds that decoded it.
    EXPECT_EQ(log.count("SYN002"), transcripts.size()) << "one warning per digit and decode";
    logger plain;
    plain.set_output(static_cast<std::ostream*>(nullptr), nullptr);
    EXPECT_EQ(test::read_through_every_kind("'\\X2\\00e9\\X0\\'", decode_literal(plain)).front().second,
              "\xC3\xA9|14");
    EXPECT_NE(plain.get_log().find("Lowercase hexadecimal character 'e' found at offset 7. It is recommended to "
                                   "use uppercase for hexadecimal."),
              std::string::npos)
        << plain.get_log();
}

TEST(character_decoder, output_modes_are_set_per_reader_kind) {
    using paged_decoder = character_decoder<file_reader<paged_file_impl>>;
    logger log;
    // Builds a new reader and decoder for each call, so nothing but the static settings carries
    // over between the steps below.
    const auto decode_full = [&](const std::string& literal) {
        file_reader<full_buffer_impl> reader(caller_fed_tag{});
        reader.source()->push_next_page(literal);
        reader.seek(1);
        return std::string(full_decoder(&reader, log));
    };
    const std::string literal = "'\\X\\E9t\\X\\E9\\X4\\0001F600\\X0\\'";
    EXPECT_EQ(full_decoder::mode, full_decoder::ConversionMode::utf8);
    EXPECT_EQ(full_decoder::substitution_character, '_');

    // One substitution character replaces each code point outside plain ASCII, whatever its length
    // in UTF-8: é, t, é and U+1F600 become "_t__".
    full_decoder::mode = full_decoder::ConversionMode::substitute;
    EXPECT_EQ(decode_full(literal), "_t__");
    full_decoder::substitution_character = '?';
    EXPECT_EQ(decode_full(literal), "?t??");
    full_decoder::substitution_character = '_';
    full_decoder::mode = full_decoder::ConversionMode::escape_unicode;
    // The escape has at least four lowercase hex digits and more where the code point needs them,
    // so U+1F600 takes five.
    EXPECT_EQ(decode_full(literal), "\\u00e9t\\u00e9\\u1f600");
    EXPECT_EQ(decode_full("'a\xE9'"), "a\\u00e9");
    EXPECT_EQ(paged_decoder::mode, paged_decoder::ConversionMode::utf8) << "each reader kind has its own mode";
    // A value that matches none of the modes must raise an error and not fall back to one of them.
    full_decoder::mode = static_cast<full_decoder::ConversionMode>(7);
    try {
        decode_full(literal);
        ADD_FAILURE();
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid conversion mode");
    }
    // The mode is shared by each later user of this decoder type, so it has to go back to utf8
    // before the test ends. The last check confirms that decoding works again after the failed
    // attempt.
    full_decoder::mode = full_decoder::ConversionMode::utf8;
    EXPECT_EQ(decode_full(literal), "\xC3\xA9t\xC3\xA9\xF0\x9F\x98\x80");
}

// Plain literals are taken whole where their bytes are their text; control characters and an
// unknown output form must still come out as the code point rules make them.
TEST(character_decoder, plain_literals_follow_the_output_mode) {
    logger log;
    const auto decode_full = [&](const std::string& literal) {
        file_reader<full_buffer_impl> reader(caller_fed_tag{});
        reader.source()->push_next_page(literal);
        reader.seek(1);
        std::string text = full_decoder(&reader, log);
        return text + "|" + std::to_string(reader.offset());
    };
    // The plain text lies between 0x20 and 0x7E and comes out unchanged in the three modes. Tab
    // and 0x7F fall outside that range: utf8 keeps them, the other two modes replace or escape
    // them. The cursor ends at 6 throughout, before the trailing comma.
    const struct {
        full_decoder::ConversionMode mode;
        const char* plain;
        const char* control;
    } cases[] = {
        {full_decoder::ConversionMode::utf8, "a b~|6", "a\tb\x7F|6"},
        {full_decoder::ConversionMode::substitute, "a b~|6", "a_b_|6"},
        {full_decoder::ConversionMode::escape_unicode, "a b~|6", "a\\u0009b\\u007f|6"},
    };
    for (const auto& c : cases) {
        full_decoder::mode = c.mode;
        EXPECT_EQ(decode_full("'a b~',"), c.plain);
        EXPECT_EQ(decode_full("'a\tb\x7F',"), c.control);
    }
    // A plain literal has no character that needs converting, yet an unknown mode must still be
    // refused.
    full_decoder::mode = static_cast<full_decoder::ConversionMode>(7);
    EXPECT_THROW(decode_full("'ab',"), kestrum::exception);
    full_decoder::mode = full_decoder::ConversionMode::utf8;
}

TEST(character_decoder, encoded_text_decodes_to_itself) {
    // The fixed seed makes the rounds repeat from run to run with the same standard library, so a
    // failing literal can be reproduced.
    std::mt19937 random(11);
    std::uniform_int_distribution<std::uint32_t> code_point(1, 0x10FFFF);
    // Values 4 and 5 fall to the default branch, so about a third of the characters come from the
    // whole Unicode range and the rest favour quotes, backslashes and ASCII.
    std::uniform_int_distribution<int> pick(0, 5);
    logger log;
    for (int round = 0; round < 200; ++round) {
        std::u32string text;
        for (int i = 0; i < 12; ++i) {
            switch (pick(random)) {
            case 0: text += U'\''; break;
            case 1: text += U'\\'; break;
            // The remainder is 0 to 0x5E, giving the printable range 0x20 to 0x7E. The next case
            // gives 1 to 0x7F, which adds control characters but leaves out NUL, since NUL would
            // end the literal early.
            case 2: text += static_cast<char32_t>(0x20 + code_point(random) % 0x5F); break;
            case 3: text += static_cast<char32_t>(1 + code_point(random) % 0x7F); break;
            default: {
                char32_t cp = code_point(random);
                // Surrogates are no characters and would not survive UTF-8, so they move down by
                // 0x800: 0xD800 becomes 0xD000 and 0xDFFF becomes 0xD7FF.
                text += cp >= 0xD800 && cp <= 0xDFFF ? cp - 0x800 : cp;
            }
            }
        }
        const std::string utf8 = convert_utf8(text);
        const std::string literal = encode_spf_string(utf8);
        // The encoded form includes both quotes, so a full decode ends exactly at its size.
        const std::string expected = utf8 + "|" + std::to_string(literal.size());
        // Eight rounds go through every reader kind; the other 192 use the full buffer reader
        // alone, with the text at base 0.
        if (round < 8) {
            EXPECT_EQ(test::same_through_every_kind(literal, decode_literal(log)), expected) << literal;
        } else {
            file_reader<full_buffer_impl> reader(caller_fed_tag{});
            reader.source()->push_next_page(literal);
            EXPECT_EQ(decode_literal(log)(reader, 0), expected) << literal;
        }
    }
    // Checks that the encoder's hex digits raised no lowercase warning.
    EXPECT_EQ(log.count("SYN002"), 0u);
}

TEST(character_decoder, code_pages) {
    const std::tuple<int, int, int> defined[] = {
        {1, 0x41, 0x41}, {1, 0x85, 0x85}, {1, 0xE9, 0xE9},     {5, 0xC4, 0x424},  {6, 0xC7, 0x627},
        {7, 0xA4, 0x20AC}, {7, 0xA5, 0x20AF}, {7, 0xAA, 0x37A}, {8, 0xFD, 0x200E}, {8, 0xFE, 0x200F},
        {15, 0xA4, 0x20AC}, {16, 0xFF, 0xFF},
    };
    for (const auto& [page, ordinal, code_point] : defined) {
        EXPECT_EQ(convert_codepage(page, ordinal), code_point) << page << " " << ordinal;
    }
    // Page 12 is refused just like 0 and 17, although 15 and 16 are accepted, so a plain range
    // check is not enough. For the byte, -1 and 256 are out of range, while 0 is in range but has
    // no character and gives a different message.
    const std::tuple<int, int, std::string> refused[] = {
        {12, 0x41, "Invalid codepage"},          {0, 0x41, "Invalid codepage"},
        {17, 0x41, "Invalid codepage"},          {1, 256, "Invalid character ordinal"},
        {1, -1, "Invalid character ordinal"},    {1, 0, "Character not defined"},
        {3, 0xA5, "Character not defined"},      {6, 0xA1, "Character not defined"},
    };
    for (const auto& [page, ordinal, message] : refused) {
        try {
            convert_codepage(page, ordinal);
            ADD_FAILURE() << page << " " << ordinal;
        } catch (const kestrum::exception& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(character_decoder, binary_literal_bodies) {
    // The first digit says how many leading bits to drop from the hex digits after it. "2A5" is
    // 10100101 without its first two bits, 100101; "31" is 0001 without three, 1; "0" alone is an
    // empty value. Lowercase digits are accepted.
    const std::pair<std::string, std::string> valid[] = {
        {"0", ""}, {"31", "1"}, {"0F0", "11110000"}, {"1F", "111"}, {"2A5", "100101"}, {"0a", "1010"},
    };
    for (const auto& [body, bits] : valid) {
        std::string text;
        // boost::to_string writes the highest bit first, so the result reads in the order of the
        // hex digits.
        boost::to_string(binary_from_text(body), text);
        EXPECT_EQ(text, bits) << body;
    }
    // The four fail for different reasons: a drop count above 3, no count at all, a bit to drop
    // with no digits to take it from, and a count that is no digit.
    for (const std::string body : {"4A", "", "1", "X0"}) {
        try {
            binary_from_text(body);
            ADD_FAILURE() << body;
        } catch (const kestrum::exception& e) {
            EXPECT_STREQ(e.what(), "token is not a valid binary sequence");
        }
    }
}

} // namespace
