/*
 * Checks text conversion in both directions: UTF-8 text into quoted exchange-file literals, and
 * UTF-8 to and from UTF-32. The literal cases go through a table that runs the free function and
 * the class side by side, so the two must agree. The conversion cases cover malformed input first,
 * then seeded random text that has to survive a round trip.
 */
#include "kestrum/character_encoder.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace kestrum;

TEST(character_encoder, writes_literals) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "''"},
        {"abc", "'abc'"},
        {"it's", "'it''s'"},
        {"a\\b", "'a\\\\b'"},
        {"\xC3\xA9", "'\\X2\\00E9\\X0\\'"},
        {"\n", "'\\X2\\000A\\X0\\'"},
        {"a\xF0\x9F\x98\x80" "b", "'a\\X4\\0001F600\\X0\\b'"},
        // one character beyond the basic plane makes every escaped character eight digits wide
        {"\xC3\xA9\xC3\xA9 \xF0\x9F\x98\x80", "'\\X4\\000000E9000000E9\\X0\\ \\X4\\0001F600\\X0\\'"},
        {"\x7F~", "'\\X2\\007F\\X0\\~'"},
    };
    for (const auto& [text, literal] : cases) {
        EXPECT_EQ(encode_spf_string(text), literal) << text;
        EXPECT_EQ(std::string(character_encoder(text)), literal) << text;
    }
}

TEST(character_encoder, utf8_conversion_leaves_out_what_is_not_text) {
    EXPECT_EQ(convert_utf8(std::string("a\xC3\xA9\xF0\x9F\x98\x80")), (std::u32string{U'a', 0xE9, 0x1F600}));
    // a stray continuation byte, a truncated sequence and an encoded surrogate are skipped
    EXPECT_EQ(convert_utf8(std::string("a\x80" "b\xC3")), U"ab");
    EXPECT_EQ(convert_utf8(std::string("x\xED\xA0\xBDy")), U"xy");
    // The lone surrogate 0xD800 and 0x110000, one past the last code point, have no UTF-8 form and
    // are dropped.
    EXPECT_EQ(convert_utf8(std::u32string{U'a', 0xD800, 0x110000, 0xE9}), "a\xC3\xA9");
    EXPECT_EQ(encode_spf_string("a\x80" "b"), "'ab'");
}

TEST(character_encoder, utf8_conversion_round_trips_random_text) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> code_point(1, 0x10FFFF);
    for (int round = 0; round < 200; ++round) {
        std::u32string text;
        for (int i = 0; i < 20; ++i) {
            char32_t cp = code_point(random);
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                // Surrogates would be dropped and break the round trip, so 0xD800..0xDFFF moves
                // down to 0xD000..0xD7FF.
                cp -= 0x800;
            }
            // Even rounds stay below 0x800, giving one- and two-byte sequences that the full range
            // would rarely draw.
            text += round % 2 ? cp : static_cast<char32_t>(cp % 0x800);
        }
        EXPECT_EQ(convert_utf8(convert_utf8(text)), text);
    }
}

} // namespace
