/*
 * Feeds short SPF texts to spf_lexer and checks the tokens, offsets and errors that come out. The
 * lexer drives a consumer: scan() calls one reaction per token, and a reaction returns true to
 * stop the scan. The recorder turns these calls into lines of text, and most tests run it through
 * every reader kind and expect one identical result. Other consumers move the cursor or add input
 * from inside a reaction, to show that the lexer keeps no stale state across the call. The rest
 * covers the skip operations, the string pool, string decoding and number parsing, the last also
 * under a locale with a decimal comma.
 */
#include "text/spf_lexer_impl.h"

#include "kestrum/character_encoder.h"
#include "kestrum/exception.h"
#include "kestrum/logger.h"
#include "parse/reader_kinds.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <locale>
#include <string>

namespace {

using namespace kestrum;

// Writes one line per token: its class, its value and its offset relative to the text's start.
template <typename Reader, bool Text = true>
struct recorder {
    // Tells the lexer whether to build token texts. When it is false, words, enumerations and
    // binaries arrive with an empty text, while instance names are still parsed to a number.
    static constexpr bool needs_text = Text;

    spf_lexer<Reader>& lexer;
    // Offset in the reader at which the text begins. Subtracting it makes the recorded offsets the
    // same for readers that do not start at zero.
    std::uint64_t base;
    std::string out;
    // Punctuation that ends the scan; with the default of 0, none of the punctuation in these
    // tests does.
    char stop_at = 0;

    // Returns false, meaning go on, so that reactions can record a token and return in one
    // statement.
    bool note(const std::string& what, std::size_t offset) {
        out += what + " @" + std::to_string(offset - base) + "\n";
        return false;
    }
    bool punctuation(char c, std::size_t offset) {
        note(std::string(1, c), offset);
        return c == stop_at;
    }
    // The reaction is given an offset and no text, so it has to consume the literal itself, either
    // by converting the decoder to a string or by calling skip().
    bool string_literal(std::size_t offset) {
        if constexpr (Text) {
            return note("string " + std::string(lexer.decoder()), offset);
        } else {
            lexer.decoder().skip();
            return note("string", offset);
        }
    }
    bool identifier(std::size_t offset, int name) { return note("name " + std::to_string(name), offset); }
    bool binary(std::size_t offset, const std::string& text) { return note("binary " + text, offset); }
    bool enumeration(std::size_t offset, const std::string& text) { return note("enumeration " + text, offset); }
    bool word(std::size_t offset, const std::string& text) { return note("word " + text, offset); }
};

template <bool Text = true>
auto tokenize(char stop_at = 0) {
    // The result is a generic lambda because each reader kind has its own type. It captures
    // stop_at by value, as tokenize() has returned by the time the lambda runs.
    return [stop_at](auto& reader, std::uint64_t base) -> std::string {
        using reader_type = std::remove_reference_t<decltype(reader)>;
        logger log;
        spf_lexer<reader_type> lexer(&reader, log);
        recorder<reader_type, Text> consumer{lexer, base, {}, stop_at};
        try {
            lexer.scan(consumer);
            // The closing line records where the cursor stopped, so a scan that ends early or
            // reads too far fails even when its tokens are right.
            return consumer.out + "end @" + std::to_string(reader.offset() - base);
        } catch (const std::exception& e) {
            // Tokens seen before the error stay in the result. Offsets inside the message are made
            // relative too, so "x,#12a," reports offset 2 under every reader.
            return consumer.out + "error: " + test::relative_offsets(e.what(), base);
        }
    };
}

std::string tokens(const std::string& text) { return test::same_through_every_kind(text, tokenize()); }

TEST(spf_lexer, tokens_are_identical_through_every_reader_kind) {
    const std::string text = "#12=IFC WALL('a',.T.,\"0FF\",1.5E-3,-7,$,*);\n"
                             "/* comment */#+13 = IFCX(#12,'it''s \\X2\\00E9\\X0\\',(.IFC.WALL.,\"3\"));";
    // Offsets count source bytes, not kept characters: IFCWALL has seven letters but starts at 4
    // and is followed by ( at 12, because the dropped space still takes a byte.
    EXPECT_EQ(tokens(text), "name 12 @0\n= @3\nword IFCWALL @4\n( @12\nstring a @13\n, @16\nenumeration T @17\n"
                            ", @20\nbinary 0FF @21\n, @26\nword 1.5E-3 @27\n, @33\nword -7 @34\n, @36\n$ @37\n"
                            ", @38\n* @39\n) @40\n; @41\nname 13 @56\n= @61\nword IFCX @63\n( @67\nname 12 @68\n"
                            ", @71\nstring it's \xC3\xA9 @72\n, @92\n( @93\nenumeration IFCWALL @94\n, @104\n"
                            "binary 3 @105\n) @108\n) @109\n; @110\nend @111");
    // A consumer that needs no text sees the same tokens and offsets with empty texts.
    EXPECT_EQ(test::same_through_every_kind("IFCWALL(.T.,\"0F\",'x',#5);", tokenize<false>()),
              "word  @0\n( @7\nenumeration  @8\n, @11\nbinary  @12\n, @16\nstring @17\n, @20\nname 5 @21\n"
              ") @23\n; @24\nend @25");
}

TEST(spf_lexer, separators_comments_and_token_bodies) {
    const std::pair<std::string, std::string> cases[] = {
        {"  /* a */ /*b*/(", "( @15\nend @16"},
        {"/*/ x */;", "; @8\nend @9"},
        {"/**/;", "; @4\nend @5"},
        {"a; /* open", "word a @0\n; @1\nend @10"},
        {"/x", "word /x @0\nend @2"},
        {"/", "error: peek at EOF"},
        {"a /", "word a @0\nerror: peek at EOF"},
        {".T.", "enumeration T @0\nend @3"},
        {".IFCWALL.", "enumeration IFCWALL @0\nend @9"},
        {"\"0FF\"", "binary 0FF @0\nend @5"},
        {"IFCWALL(", "word IFCWALL @0\n( @7\nend @8"},
        {"IFC WALL\r\n\t(", "word IFCWALL @0\n( @11\nend @12"},
        {"1.5E-3,", "word 1.5E-3 @0\n, @6\nend @7"},
        {"-7)", "word -7 @0\n) @2\nend @3"},
        {"1 2,", "word 12 @0\n, @3\nend @4"},
        {"IFCWA", "word IFCWA @0\nend @5"},
        {"a\"b.c'd#e", "word a\"b.c'd#e @0\nend @9"},
        {"\fx\x0B;", "word \fx\x0B @0\n; @3\nend @4"},  // form feed and vertical tab are no separators
        {"\xC3\xA9t=", "word \xC3\xA9t @0\n= @3\nend @4"},
        {"'it''s'x", "string it's @0\nword x @7\nend @8"},
        {"#12=", "name 12 @0\n= @3\nend @4"},
        {"#12)", "name 12 @0\n) @3\nend @4"},
        {"#12 )", "name 12 @0\n) @4\nend @5"},
        {"#+12,", "name 12 @0\n, @4\nend @5"},
        {"#1 2,", "name 12 @0\n, @4\nend @5"},
        {"#-3;", "name -3 @0\n; @3\nend @4"},
        {"#12", "name 12 @0\nend @3"},
        {"#)", "error: token  at offset 0 invalid instance name"},
        {"x,#12a,", "word x @0\n, @1\nerror: token 12a at offset 2 invalid instance name"},
        {"#99999999999,", "error: token 99999999999 at offset 0 invalid instance name"},
        {"'\\Q'", "error: Unexpected 'Q' at offset 2"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(tokens(text), expected) << text;
    }
}

// Bodies are searched many bytes at a time; separators, dropped bytes and delimiters must be found
// wherever they fall in such a block, and wherever a page edge cuts it.
TEST(spf_lexer, long_bodies_read_the_same_wherever_their_bytes_fall) {
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // The split point runs from 0 to 35, so the special byte falls at each position from 1 to 36
    // of a 37-character body. The leading X keeps the first part from being empty, and the second
    // part has at least one character.
    for (std::size_t at = 0; at < letters.size(); ++at) {
        const std::string before = "X" + letters.substr(0, at);
        const std::string after = letters.substr(at);
        const std::string whole = before + after;
        // Each case ends in a one-byte punctuation token, so the scan ends one past that token's
        // offset.
        const auto end = [](std::size_t offset) {
            return "@" + std::to_string(offset) + "\nend @" + std::to_string(offset + 1);
        };
        // The added bytes set the expected offsets. With 37 kept characters, four dropped
        // separators put = at 41, and three dots or three quotes put the closing punctuation at
        // 40. Dots and quotes inside such a body are dropped without ending it. A parenthesis
        // splits a word in two, and a slash that opens no comment starts a new word which keeps
        // the slash.
        const std::pair<std::string, std::string> cases[] = {
            {before + " \r\n\t" + after + "=", "word " + whole + " @0\n= " + end(whole.size() + 4)},
            {"." + before + "." + after + ".)", "enumeration " + whole + " @0\n) " + end(whole.size() + 3)},
            {"\"" + before + "\"" + after + "\";", "binary " + whole + " @0\n; " + end(whole.size() + 3)},
            // control bytes other than the four separators belong to the body
            {before + "\f" + after + ",", "word " + before + "\f" + after + " @0\n, " + end(whole.size() + 1)},
            {before + "(" + after + ";", "word " + before + " @0\n( @" + std::to_string(before.size()) + "\nword " +
                                             after + " @" + std::to_string(before.size() + 1) + "\n; " +
                                             end(whole.size() + 1)},
            {before + "/" + after + ";", "word " + before + " @0\nword /" + after + " @" +
                                             std::to_string(before.size()) + "\n; " + end(whole.size() + 1)},
        };
        for (const auto& [text, expected] : cases) {
            EXPECT_EQ(tokens(text), expected) << text;
        }
        // A consumer that needs no text has bodies moved over by their delimiters alone.
        const std::string skipped = before + " " + after + "=." + before + "." + after + ".)";
        // For 37 characters, = is at 38 after the dropped space, the enumeration starts at 39 and
        // spans 40 bytes with its dots, so ) is at 79 and the end at 80.
        EXPECT_EQ(test::same_through_every_kind(skipped, tokenize<false>()),
                  "word  @0\n= @" + std::to_string(whole.size() + 1) + "\nenumeration  @" +
                      std::to_string(whole.size() + 2) + "\n) " + end(2 * whole.size() + 5))
            << skipped;
    }
}

TEST(spf_lexer, instance_names_of_every_length) {
    // Names around seven and eight digits are tried with and without a delimiter, a space, a
    // comment or the end of input after them. 2147483647 is the largest int, so one more is
    // refused. The literal with the byte FE is split in two because the hex escape would otherwise
    // take in the digits that follow.
    const std::pair<std::string, std::string> cases[] = {
        {"#7,", "name 7 @0\n, @2\nend @3"},
        {"#1234567)", "name 1234567 @0\n) @8\nend @9"},
        {"#0000012;", "name 12 @0\n; @8\nend @9"},
        {"#12345678=", "name 12345678 @0\n= @9\nend @10"},
        {"#2147483647,", "name 2147483647 @0\n, @11\nend @12"},
        {"#-1234567,", "name -1234567 @0\n, @9\nend @10"},
        {"#1234567 ,", "name 1234567 @0\n, @9\nend @10"},
        {"#1234567/**/,", "name 1234567 @0\n, @12\nend @13"},
        {"#1234567", "name 1234567 @0\nend @8"},
        {"#12345678", "name 12345678 @0\nend @9"},
        {"#2147483648,", "error: token 2147483648 at offset 0 invalid instance name"},
        {"#1234567a,", "error: token 1234567a at offset 0 invalid instance name"},
        {"#12\xFE" "4567,", "error: token 12\xFE" "4567 at offset 0 invalid instance name"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(tokens(text), expected) << text;
    }
}

// Moves the cursor past the next "!" on the word JUMP and the instance name 5, and back to the
// word's start the first time it sees AGAIN, so the scan must go on from where the reaction left it
// rather than with the delimiter the body ended on.
template <typename Reader>
struct cursor_mover : recorder<Reader> {
    // Without this flag, going back to AGAIN would read the same word and go back again without
    // end.
    bool moved_back = false;

    void jump() {
        Reader& reader = *this->lexer.reader();
        // The search runs on a copy, so the real cursor stays put until the seek. There has to be
        // a "!" ahead, or peek() fails at the end of input.
        Reader ahead = reader;
        while (ahead.peek() != '!') {
            ahead.increment();
        }
        reader.seek(ahead.offset() + 1);
    }
    // Hides the recorder's function of the same name. The functions are not virtual, so scan()
    // must be given this type itself and not a reference to the base.
    bool word(std::size_t offset, const std::string& text) {
        recorder<Reader>::note("word " + text, offset);
        if (text == "JUMP") {
            jump();
        } else if (text == "AGAIN" && !moved_back) {
            moved_back = true;
            // The offset given to a reaction is the reader's own, so it can go straight to seek();
            // base is subtracted for the record alone.
            this->lexer.reader()->seek(offset);
        }
        return false;
    }
    bool identifier(std::size_t offset, int name) {
        recorder<Reader>::note("name " + std::to_string(name), offset);
        if (name == 5) {
            jump();
        }
        return false;
    }
};

TEST(spf_lexer, a_reaction_that_moves_the_cursor_decides_where_the_scan_goes_on) {
    const auto read = [](auto& reader, std::uint64_t base) -> std::string {
        using reader_type = std::remove_reference_t<decltype(reader)>;
        logger log;
        spf_lexer<reader_type> lexer(&reader, log);
        cursor_mover<reader_type> consumer{{lexer, base, {}, 0}};
        lexer.scan(consumer);
        return consumer.out + "end @" + std::to_string(reader.offset() - base);
    };
    // The comma at 4 ends the word JUMP but is never reported, since the reaction has moved the
    // cursor to 9, just past the "!". In the same way the comma at 19 is missing after name 5, and
    // AGAIN appears twice at offset 10.
    EXPECT_EQ(test::same_through_every_kind("JUMP,(a)!;AGAIN);#5,(b)!;", read),
              "word JUMP @0\n; @9\nword AGAIN @10\nword AGAIN @10\n) @15\n; @16\nname 5 @17\n; @24\nend @25");
}

// Pushes more input into the caller-fed buffer from every name and word reaction, which moves the
// buffer: nothing the lexer saw before a reaction may be read from the old bytes after it.
struct growing_consumer : recorder<file_reader<full_buffer_impl>> {
    // The pushed bytes are spaces, which the lexer drops, so the input grows without adding
    // tokens.
    void grow() { lexer.reader()->source()->push_next_page(std::string(4096, ' ')); }
    bool identifier(std::size_t offset, int name) {
        grow();
        return note("name " + std::to_string(name), offset);
    }
    bool word(std::size_t offset, const std::string& text) {
        grow();
        return note("word " + text, offset);
    }
};

TEST(spf_lexer, reactions_may_push_input_into_the_buffer_being_read) {
    logger log;
    file_reader<full_buffer_impl> reader(caller_fed_tag{});
    reader.source()->push_next_page("#1,A,#2;");
    spf_lexer<file_reader<full_buffer_impl>> lexer(&reader, log);
    growing_consumer consumer{{lexer, 0, {}, 0}};
    lexer.scan(consumer);
    EXPECT_EQ(consumer.out, "name 1 @0\n, @2\nword A @3\n, @4\nname 2 @5\n; @7\n");
    // Three reactions push input, for name 1, word A and name 2, so the scan ends at 8 + 3 * 4096
    // = 12296 and has read the added spaces too.
    EXPECT_EQ(reader.offset(), 8u + 3 * 4096);
}

TEST(spf_lexer, a_reaction_stops_the_scan_after_its_token) {
    // The cursor rests right after the semicolon, at 8, and the second instance is untouched, so a
    // later scan could start there.
    EXPECT_EQ(test::same_through_every_kind("#1=A(2);#2=B();", tokenize(';')),
              "name 1 @0\n= @2\nword A @3\n( @4\nword 2 @5\n) @6\n; @7\nend @8");
    // Here the semicolon is also the byte that ended the word A. The word is still reported first,
    // and the scan stops at 5.
    EXPECT_EQ(test::same_through_every_kind("#1=A;B;", tokenize(';')), "name 1 @0\n= @2\nword A @3\n; @4\nend @5");
}

TEST(spf_lexer, skip_operations_report_what_they_moved_over) {
    logger log;
    file_reader<full_buffer_impl> reader(caller_fed_tag{});
    reader.source()->push_next_page(" \t\r\n/* c */x/y");
    spf_lexer<file_reader<full_buffer_impl>> lexer(&reader, log);
    // The cursor is on a space, so there is no comment to move over and the result is 0.
    EXPECT_EQ(lexer.skip_comment(), 0u);
    EXPECT_EQ(lexer.skip_whitespace(), 4u);
    EXPECT_EQ(lexer.skip_whitespace(), 0u);
    EXPECT_NE(lexer.skip_comment(), 0u);
    // Four separators and the seven bytes of the comment bring the cursor to 11, on the x.
    EXPECT_EQ(reader.offset(), 11u);
    reader.seek(12);
    EXPECT_EQ(lexer.skip_comment(), 0u);
    EXPECT_EQ(reader.offset(), 12u) << "a '/' that opens no comment stays";
    // At the end of input both operations report 0 and do not throw.
    reader.seek(reader.size());
    EXPECT_EQ(lexer.skip_whitespace(), 0u);
    EXPECT_EQ(lexer.skip_comment(), 0u);
}

TEST(spf_lexer, pooled_strings_are_reused_in_order) {
    logger log;
    file_reader<full_buffer_impl> reader(caller_fed_tag{});
    spf_lexer<file_reader<full_buffer_impl>> lexer(&reader, log);
    // Keeps addresses rather than copies, so the checks below can tell a reused string from a new
    // one with the same text.
    std::vector<std::string*> handed_out;
    for (int i = 0; i < 17; ++i) {
        handed_out.push_back(&lexer.get_temp_string());
        *handed_out.back() = "text " + std::to_string(i);
    }
    EXPECT_EQ(*handed_out[0], "text 0") << "strings stay valid while the pool grows";
    lexer.pop_pool_entry();
    // Popping gives back the string handed out last, so the next request receives that one, number
    // 16, again.
    EXPECT_EQ(&lexer.get_temp_string(), handed_out[16]);
    lexer.reset_pool();
    std::string& first = lexer.get_temp_string();
    EXPECT_EQ(&first, handed_out[0]);
    // A reset makes the strings available again without emptying them. Code that takes one must
    // overwrite or clear it before appending.
    EXPECT_EQ(first, "text 0");
    lexer.reset_pool();
    lexer.pop_pool_entry();  // nothing in use: no effect
    EXPECT_EQ(&lexer.get_temp_string(), handed_out[0]);
}

TEST(spf_lexer, decode_spf_string_reads_one_literal) {
    // Text without quotes is decoded as well, escapes included, and nothing after the first
    // literal is read.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"}, {"'abc'", "abc"}, {"#12", "#12"}, {"'a' 'b'", "a"}, {"\\X2\\00E9\\X0\\", "\xC3\xA9"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(decode_spf_string(text), expected) << text;
    }
    try {
        decode_spf_string("");
        ADD_FAILURE();
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Expected an SPF string");
    }
}

TEST(spf_lexer, integers_are_whole_decimal_numbers) {
    const std::tuple<std::string, bool, int> cases[] = {
        {"", false, 0},   {"+", false, 0},   {"12a", false, 0}, {"99999999999", false, 0}, {"1.0", false, 0},
        {" 1", false, 0}, {"+12", true, 12}, {"-12", true, -12}, {"0", true, 0}, {"2147483647", true, 2147483647},
    };
    for (const auto& [text, valid, value] : cases) {
        // 77 is a marker: a refused text must leave the output variable as it was. A plus sign is
        // accepted, while a leading space, a trailing letter or a value too large for int is not.
        int out = 77;
        EXPECT_EQ(parse_num_<int>(text.data(), text.size(), out), valid) << text;
        EXPECT_EQ(out, valid ? value : 77) << text;
    }
    long long wide = 0;
    // The same digits are refused for int above but fit in a long long, so the range follows the
    // requested type.
    EXPECT_TRUE(parse_num_<long long>("99999999999", 11, wide));
    EXPECT_EQ(wide, 99999999999LL);
}

// A decimal comma, as in many European locales.
struct comma_decimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    // Groups of three digits make a stream with this facet print 1234 as 1.234, so any text built
    // with such a stream would show it.
    std::string do_grouping() const override { return "\3"; }
};

// Switches the C library to a locale with a decimal comma. Where the system has none, one is built
// from the locale sources into `folder` and found there. Returns false when neither works.
bool use_comma_locale(const std::string& folder) {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "nl_NL.UTF-8"}) {
        // A failed setlocale returns null and leaves the current locale in place, so the names can
        // be tried one after another.
        if (std::setlocale(LC_ALL, name) != nullptr) {
            return true;
        }
    }
    const std::string build = "localedef -i de_DE -f UTF-8 " + folder + "/de_DE.UTF-8 > /dev/null 2>&1";
    if (std::system(build.c_str()) != 0) {
        return false;
    }
    ::setenv("LOCPATH", folder.c_str(), 1);
    // LOCPATH points the C library at the folder for this one lookup and is removed again before
    // the result is returned.
    const bool found = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    ::unsetenv("LOCPATH");
    return found;
}

TEST(spf_lexer, numbers_read_the_same_under_a_comma_locale) {
    // The locale takes ownership of the facet. Since a locale built from a facet has no name,
    // installing it changes C++ streams but not the C library, which is why the C locale is
    // switched separately.
    const std::locale previous = std::locale::global(std::locale(std::locale::classic(), new comma_decimal));
    // Copied into a string because later setlocale calls may overwrite the buffer that is
    // returned.
    const std::string c_previous = std::setlocale(LC_ALL, nullptr);
    const test::temp_directory folder;
    // The C library itself must read a comma as the decimal point, or the test means nothing.
    if (!use_comma_locale(folder.path().string()) || std::strtod("1,5", nullptr) != 1.5) {
        // FAIL() leaves the test at once, so both locales have to be restored before it or later
        // tests would run with them.
        std::setlocale(LC_ALL, c_previous.c_str());
        std::locale::global(previous);
        FAIL() << "no locale with a decimal comma could be made";
    }
    const std::pair<std::string, double> cases[] = {{"1.5", 1.5}, {"-2.25E2", -225.0}, {"1.", 1.0}, {"3", 3.0}};
    for (const auto& [text, value] : cases) {
        char* end = nullptr;
        EXPECT_EQ(parse_double_c(text.c_str(), &end), value) << text;
        EXPECT_EQ(end, text.c_str() + text.size()) << text;
    }
    char* end = nullptr;
    // The comma is not part of the number even though strtod would now accept it: parsing stops
    // after the 1, and end points at the comma.
    EXPECT_EQ(parse_double_c("1,5", &end), 1.0);
    EXPECT_EQ(*end, ',');
    int name = 0;
    EXPECT_TRUE(parse_num_<int>("1234", 4, name));
    EXPECT_EQ(name, 1234);
    // texts the codec writes carry no locale either
    EXPECT_EQ(tokens("#1234=1.5E-3,'\\X2\\1234\\X0\\';"),
              "name 1234 @0\n= @5\nword 1.5E-3 @6\n, @12\nstring \xE1\x88\xB4 @13\n; @27\nend @28");
    // The code point 1234 has four digits, enough for grouping to show as 1.234 if the encoder
    // followed the global locale.
    EXPECT_EQ(encode_spf_string("\xE1\x88\xB4"), "'\\X2\\1234\\X0\\'");
    std::setlocale(LC_ALL, c_previous.c_str());
    std::locale::global(previous);
}

} // namespace
