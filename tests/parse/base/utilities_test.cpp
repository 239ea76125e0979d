/*
 * Checks the string and file helpers against exact expected results. sanitate_material_name and
 * the XML helpers edit their argument in place, so those loops copy each row out of its const
 * table. Escaping and unescaping are tested apart, then as a round trip. The file helpers work in
 * a temporary directory made for each test, and their results read in opposite ways: a rename
 * returns true on success, delete_file returns true on failure.
 */
#include "kestrum/utilities.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using kestrum::test::temp_directory;

// The match is exact: lower case, surrounding spaces and the spelling `DEKA` all give the neutral
// factor 1.0, which a caller cannot tell from the result for an empty prefix.
TEST(utilities, si_prefix_to_value) {
    const std::pair<const char*, double> cases[] = {
        {"EXA", 1e18},    {"PETA", 1e15},  {"TERA", 1e12},  {"GIGA", 1e9},   {"MEGA", 1e6},    {"KILO", 1000.0},
        {"HECTO", 100.0}, {"DECA", 10.0},  {"DECI", 0.1},   {"CENTI", 0.01}, {"MILLI", 0.001}, {"MICRO", 1e-6},
        {"NANO", 1e-9},   {"PICO", 1e-12}, {"FEMTO", 1e-15}, {"ATTO", 1e-18}, {"kilo", 1.0},    {" KILO", 1.0},
        {"KILO ", 1.0},   {"", 1.0},       {"DEKA", 1.0},
    };
    for (const auto& [word, factor] : cases) {
        const double value = kestrum::si_prefix_to_value(word);
        // Bit for bit: each factor is the double nearest to its decimal value.
        EXPECT_EQ(std::memcmp(&value, &factor, sizeof value), 0) << '"' << word << "\" gave " << value;
    }
}

// The last row passes its length because a plain literal would end at the NUL and leave the valid
// text `0`.
TEST(utilities, valid_binary_string) {
    const std::pair<std::string, bool> cases[] = {
        {"", true}, {"0101", true}, {"1", true}, {"012", false}, {" 01", false}, {std::string("0\0", 2), false},
    };
    for (const auto& [text, valid] : cases) {
        EXPECT_EQ(kestrum::valid_binary_string(text), valid) << text;
    }
}

// Each space becomes one underscore, with no trimming or merging of runs; a tab is kept.
TEST(utilities, sanitate_material_name) {
    const std::pair<std::string, std::string> cases[] = {
        {"Concrete  C30 ", "Concrete__C30_"},
        {"Steel", "Steel"},
        {"a\tb", "a\tb"},
        {"", ""},
    };
    for (auto [name, expected] : cases) {
        kestrum::sanitate_material_name(name);
        EXPECT_EQ(name, expected);
    }
}

// Control bytes below 0x20 are dropped, except tab, line feed and carriage return; 0x7f and the
// UTF-8 bytes pass through. Text that is already escaped is escaped again.
TEST(utilities, escape_xml) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\0\ta < b & c", 11), "\ta &lt; b &amp; c"},
        {"say \"it's\" >", "say &quot;it&apos;s&quot; &gt;"},
        {"\x01\x1f\n\r\x7f\xc3\xa9", "\n\r\x7f\xc3\xa9"},
        {"&amp;", "&amp;amp;"},
        {"", ""},
    };
    for (auto [text, expected] : cases) {
        kestrum::escape_xml(text);
        EXPECT_EQ(text, expected);
    }
}

// Replaced text is not scanned again, so `&amp;lt;` gives `&lt;` and not `<`. Unclosed, numeric
// and upper-case references stay as they are.
TEST(utilities, unescape_xml) {
    const std::pair<std::string, std::string> cases[] = {
        {"&amp;lt;", "&lt;"},
        {"&lt;&gt;", "<>"},
        {"&amp", "&amp"},
        {"&quot;&apos;&#60;&AMP;&", "\"'&#60;&AMP;&"},
        {"a&&lt;", "a&<"},
        {"", ""},
    };
    for (auto [text, expected] : cases) {
        kestrum::unescape_xml(text);
        EXPECT_EQ(text, expected);
    }
}

TEST(utilities, escape_then_unescape_gives_the_text_back) {
    std::string all;
    for (int c = 0; c < 256; ++c) {
        // The other control bytes are left out because escape_xml drops them, so they could not
        // come back.
        if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') {
            all += static_cast<char>(c);
        }
    }
    for (const std::string& text : {all, std::string("&amp;&lt;;&"), std::string("<a href='x'>\"&\"</a>")}) {
        std::string round = text;
        kestrum::escape_xml(round);
        kestrum::unescape_xml(round);
        EXPECT_EQ(round, text);
    }
}

namespace {

// A file that cannot be opened gives empty text, just as an empty file does.
std::string content(const fs::path& file) {
    std::ostringstream text;
    text << std::ifstream(file, std::ios::binary).rdbuf();
    return text.str();
}

} // namespace

TEST(utilities, rename_file_replaces_the_target) {
    const temp_directory root;
    for (const auto rename : {&kestrum::path::rename_file, &kestrum::path::atomic_rename_file}) {
        const fs::path from = root.write("from", "new");
        const fs::path to = root.write("to", "old");
        EXPECT_TRUE(rename(from.string(), to.string()));
        EXPECT_FALSE(fs::exists(from));
        EXPECT_EQ(content(to), "new");
        // In the first pass `fresh` does not exist yet; in the second it is left over from the
        // first, so this rename replaces it.
        EXPECT_TRUE(rename(to.string(), (root.path() / "fresh").string()));
        EXPECT_EQ(content(root.path() / "fresh"), "new");
    }
}

TEST(utilities, failed_rename_leaves_the_target_intact) {
    const temp_directory root;
    for (const auto rename : {&kestrum::path::rename_file, &kestrum::path::atomic_rename_file}) {
        const fs::path to = root.write("to", "precious");
        EXPECT_FALSE(rename((root.path() / "missing").string(), to.string()));
        EXPECT_EQ(content(to), "precious");
        // A directory cannot replace a file either.
        fs::create_directories(root.path() / "folder");
        EXPECT_FALSE(rename((root.path() / "folder").string(), to.string()));
        EXPECT_EQ(content(to), "precious");
    }
}

TEST(utilities, delete_file_returns_true_on_failure) {
    const temp_directory root;
    const fs::path file = root.write("file", "x");
    EXPECT_FALSE(kestrum::path::delete_file(file.string()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(kestrum::path::delete_file(file.string()));
}
