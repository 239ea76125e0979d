/*
 * Checks that an instance_streamer fed with pages through push_page hands out the same instances,
 * status and log lines as one given the whole text at once. Both sides are turned into strings,
 * one line for an instance and a last line for the status, and compared. Pages are read in two
 * ways: by calling read_instance after a push until it returns nothing, or by reading while
 * has_semicolon reports a buffered statement end. In both, nothing is read until the status is 0,
 * which takes a complete header. The last tests cut the text at chosen places and follow the
 * counters and the status step by step.
 */
#include "kestrum/instance_streamer.h"

#include "kestrum/exception.h"
#include "parse/streamer_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace kestrum {
namespace {

using whole_buffer_streamer = instance_streamer<file_reader<full_buffer_impl>>;

// Reads until nothing is returned and appends the final status, so a reader that stops early with
// an error differs from one that reached the end even if their instances agree.
std::string push_mode_read_all(whole_buffer_streamer& streamer) {
    std::string out;
    while (auto instance = streamer.read_instance()) {
        out += test::instance_text(std::get<0>(*instance), std::get<2>(*instance)) + "\n";
    }
    return out + "status " + std::to_string(streamer.status()) + "\n";
}

// Feeds `text` in pages of `page` bytes, reading after every push whatever is complete.
std::string read_pushed(const std::string& text, std::size_t page, logger& log) {
    whole_buffer_streamer streamer(nullptr, log);
    streamer.yield_header_instances(false);
    std::string out;
    for (std::size_t at = 0; at < text.size(); at += page) {
        streamer.push_page(text.substr(at, page));
        // While the header is incomplete the status is not 0, so pages are just collected.
        if (streamer.status() != 0) {
            continue;
        }
        // An empty result here means that no further complete instance is buffered yet, not that
        // the data has ended; the next page resumes the reading.
        while (auto instance = streamer.read_instance()) {
            out += test::instance_text(std::get<0>(*instance), std::get<2>(*instance)) + "\n";
        }
    }
    return out + "status " + std::to_string(streamer.status()) + "\n";
}

// The text is taken by value so that data() yields a writable pointer, and as a parameter it
// outlives the streamer that reads from it.
std::string read_whole(std::string text, logger& log) {
    whole_buffer_streamer streamer(text.data(), static_cast<int>(text.size()), nullptr, log);
    streamer.yield_header_instances(false);
    return push_mode_read_all(streamer);
}

// The text puts ";" inside a comment and inside literals, places where a page reader could take it
// for a statement end. With pages of one byte, a cut falls between any two characters.
TEST(push_mode, pages_of_any_size_give_the_whole_buffer_instances) {
    test::streamer_schema();
    const std::string text = test::spf_file(
        "#1=IFCCARTESIANPOINT((0.,1.5E-3,-7.));\n/* a ; comment */#2=IFCPOLYLINE((#1,#3));\n"
        "#3=IFCCARTESIANPOINT((2.));#4=IFCPROPERTYSINGLEVALUE('a;b''c\\X2\\00E9\\X0\\',$,IFCLABEL('x;)'),$);\n"
        "#5=IFCFOO(1);\n#123456=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'w',$,$,$,$,$,.NOTDEFINED.);\n");
    logger whole_log;
    test::keep_log(whole_log);
    const std::string expected = read_whole(text, whole_log);
    // Makes sure that the reference itself got as far as the last instance; otherwise two equally
    // short readings would compare equal.
    ASSERT_NE(expected.find("123456 #123456=IFCWALL"), std::string::npos) << expected;
    for (const std::size_t page : {1, 7, 4096}) {
        logger log;
        test::keep_log(log);
        EXPECT_EQ(read_pushed(text, page, log), expected) << "pages of " << page;
        // The text has an instance of the unknown type IFCFOO, so the messages must agree as well
        // as the instances.
        EXPECT_EQ(test::log_lines(log, 0), test::log_lines(whole_log, 0)) << "pages of " << page;
    }
}

// The documented loop: push a page, then read while a statement end is buffered.
std::string read_through_the_documented_loop(const std::string& text, std::size_t longest_page, std::mt19937& random,
                                             const std::set<std::string>& bypass, logger& log) {
    whole_buffer_streamer streamer(nullptr, log);
    std::uniform_int_distribution<std::size_t> page_length(1, longest_page);
    std::string out;
    bool types_bypassed = false;
    for (std::size_t at = 0; at < text.size();) {
        // The last page is cut to what is left of the text.
        const std::size_t length = std::min(page_length(random), text.size() - at);
        streamer.push_page(text.substr(at, length));
        at += length;
        // The types are set once, as soon as the status is 0 and before the first read, so no
        // instance of a bypassed type can be handed out earlier.
        if (streamer.status() == 0 && !types_bypassed) {
            streamer.bypass_types(bypass);
            types_bypassed = true;
        }
        // The status is tested first, so has_semicolon is not called while the header is still
        // incomplete.
        while (streamer.status() == 0 && streamer.has_semicolon()) {
            const std::size_t ends = streamer.semicolon_count();
            if (auto instance = streamer.read_instance()) {
                // A read may return nothing and still consume statements, for example a bypassed
                // instance or "ENDSEC;", and then the count drops and the loop goes on. An
                // unchanged count would repeat forever, hence the failure and the break.
                out += test::instance_text(std::get<0>(*instance), std::get<2>(*instance)) + "\n";
            } else if (streamer.semicolon_count() == ends) {
                ADD_FAILURE() << "no progress at " << at;
                break;
            }
        }
    }
    return out + "status " + std::to_string(streamer.status()) + "\n";
}

std::vector<std::filesystem::path> corpus_files() {
    std::vector<std::filesystem::path> files;
    // With an error code, a folder that doesn't exist gives an empty list instead of an exception.
    // This runs while the tests are being registered, before any of them could report it.
    std::error_code missing;
    const auto folder = std::filesystem::path(KESTRUM_SHARED_DIR) / "samples";
    for (std::filesystem::recursive_directory_iterator it(folder, missing), end; !missing && it != end; ++it) {
        if (it->is_regular_file() && it->path().extension() == ".ifc") {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting keeps the order of the test cases stable.
    std::sort(files.begin(), files.end());
    return files;
}

// Every corpus file fed in pages of random lengths, the pages ending anywhere (after a "#", inside
// a name, a number or a literal), reads as the whole buffer does, with and without bypassed types.
// Every look-ahead scans the unfinished statement again, so the shortest pages feed the smaller
// files only.
class push_mode_corpus : public testing::TestWithParam<std::filesystem::path> {};

TEST_P(push_mode_corpus, random_pages_through_the_documented_loop_read_as_the_whole_buffer) {
    plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    // A fixed seed gives the same page cuts in each run, so a failure can be repeated.
    std::mt19937 random(14);
    std::string text;
    {
        file_reader<full_buffer_impl> reader(GetParam().string());
        text.assign(reader.source()->contiguous(0));
    }
    for (const std::set<std::string>& bypass :
         {std::set<std::string>{}, std::set<std::string>{"IfcCartesianPoint", "IfcPropertySingleValue"}}) {
        logger whole_log;
        test::keep_log(whole_log);
        whole_buffer_streamer whole(text.data(), static_cast<int>(text.size()), nullptr, whole_log);
        // The whole buffer is tried first: if it can't be opened, there is nothing to compare the
        // pages with.
        if (whole.status() != 0) {
            GTEST_SKIP() << "needs the schema plug-in this file names";
        }
        whole.bypass_types(bypass);
        const std::string expected = push_mode_read_all(whole);
        // Each look-ahead scans the unfinished statement again: pages are kept short as far as
        // the longest statement allows, and the shortest feed the smaller files only.
        std::size_t longest_statement = 0;
        // Measures the widest gap between two semicolons. Those inside literals and comments count
        // as well, so this is an estimate, good enough for choosing page lengths.
        for (std::size_t at = 0, end = text.find(';'); end != std::string::npos; at = end, end = text.find(';', end + 1)) {
            longest_statement = std::max(longest_statement, end - at);
        }
        std::vector<std::size_t> page_ranges;
        for (const auto& [longest, largest] : {std::pair<std::size_t, std::size_t>{3, 12000}, {40, 250000},
                                              {700, std::numeric_limits<std::size_t>::max()}}) {
            // The cost grows with the square of the longest statement divided by the page length.
            // For a statement of 10000 characters, pages up to 3 give 33333333 and are left out,
            // while pages up to 40 give 2500000 and are used if the file has at most 250000 bytes.
            if (text.size() <= largest && longest_statement * longest_statement / longest < 20000000) {
                page_ranges.push_back(longest);
            }
        }
        if (page_ranges.empty()) {
            // Reached when even pages up to 700 are too costly, that is, from a longest statement
            // of about 118000 characters. A quarter of that is far above 1, so the range of page
            // lengths is valid.
            page_ranges.push_back(longest_statement / 4);
        }
        for (const std::size_t longest : page_ranges) {
            logger log;
            test::keep_log(log);
            EXPECT_EQ(read_through_the_documented_loop(text, longest, random, bypass, log), expected)
                << "pages of 1 to " << longest << ", " << bypass.size() << " types bypassed";
            EXPECT_EQ(test::log_lines(log, 0), test::log_lines(whole_log, 0));
        }
    }
}

// Test names may hold letters, digits and underscores, so other characters are replaced: "a-b.ifc"
// in the folder ifc4x3 becomes "ifc4x3_a_b". The folder name keeps files of the same name in
// different folders apart.
std::string corpus_test_name(const testing::TestParamInfo<std::filesystem::path>& info) {
    std::string name = info.param.parent_path().filename().string() + "_" + info.param.stem().string();
    std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(samples, push_mode_corpus, testing::ValuesIn(corpus_files()), corpus_test_name);
// GoogleTest reports a parameterized suite without cases as a failure, which would happen when the
// samples folder is absent.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(push_mode_corpus);

// Status 2 stands as long as the header is incomplete, after an empty page as well as after a
// partial one, and nothing is logged for the wait. Header instances are handed out by default,
// ahead of the data and with the name 0.
TEST(push_mode, header_split_across_pages_is_read_once_complete) {
    test::streamer_schema();
    const std::string text = test::spf_file("#1=IFCCARTESIANPOINT((1.));\n");
    logger log;
    test::keep_log(log);
    whole_buffer_streamer streamer(nullptr, log);
    streamer.push_page("");
    EXPECT_EQ(streamer.status(), 2);
    // Four characters in, the cut falls between "FILE" and "_NAME", in the middle of a keyword.
    const std::size_t cut = text.find("FILE_NAME") + 4;
    streamer.push_page(text.substr(0, cut));
    EXPECT_EQ(streamer.status(), 2);
    streamer.push_page(text.substr(cut));
    EXPECT_EQ(streamer.status(), 0);
    EXPECT_EQ(log.get_log(), "");
    EXPECT_EQ(push_mode_read_all(streamer), "0 FILE_DESCRIPTION(('ViewDefinition'),'2;1')\n"
                                  "0 FILE_NAME('a.ifc','2024-05-01T13:45:09',('x'),('y'),'p','s','z')\n"
                                  "0 FILE_SCHEMA(('IFC4X3_TEST'))\n1 #1=IFCCARTESIANPOINT((1.))\nstatus 0\n");
}

TEST(push_mode, an_instance_waits_for_its_statement_end) {
    test::streamer_schema();
    logger log;
    test::keep_log(log);
    whole_buffer_streamer streamer(nullptr, log);
    streamer.yield_header_instances(false);
    streamer.push_page(test::spf_header_text() + "DATA;\n");
    streamer.bypass_types({"IfcWall"});
    EXPECT_EQ(streamer.semicolon_count(), 2u) << "ENDSEC; and DATA;";
    streamer.push_page("#1=IFCWALL('a',$,$,$,$,$,$,$,$);#2=IFCPOLYLINE((#1,");
    // The bypassed instance supplies a ";", yet the next one is not complete and is not handed out.
    EXPECT_EQ(streamer.semicolon_count(), 3u);
    // Returns nothing, yet it moves past "ENDSEC;", "DATA;" and the bypassed wall. That is why the
    // count after the next page is 2, for #2 and #3 alone, and not 5.
    EXPECT_FALSE(streamer.read_instance());
    EXPECT_EQ(streamer.status(), 0);
    streamer.push_page("#3));#3=IFCCARTESIANPOINT((1.)); #4=IFCCARTES");
    EXPECT_EQ(streamer.semicolon_count(), 2u);
    EXPECT_EQ(streamer.semicolon_count(), 2u) << "the counters never move the reader";
    EXPECT_EQ(test::instance_text(2, std::get<2>(*streamer.read_instance())), "2 #2=IFCPOLYLINE($)");
    EXPECT_EQ(test::instance_text(3, std::get<2>(*streamer.read_instance())), "3 #3=IFCCARTESIANPOINT((1.))");
    EXPECT_FALSE(streamer.read_instance());
    streamer.push_page("IANPOINT((4.));\nENDSEC;\nEND-ISO-10303-21;\n");
    EXPECT_EQ(test::instance_text(4, std::get<2>(*streamer.read_instance())), "4 #4=IFCCARTESIANPOINT((4.))");
    EXPECT_FALSE(streamer.read_instance());
    // The wall was passed over during the read that returned nothing, and its name is kept all the
    // same.
    EXPECT_EQ(streamer.bypassed_instances(), std::vector<std::uint32_t>{1});
    EXPECT_EQ(log.get_log(), "");
}

TEST(push_mode, counting_statement_ends) {
    test::streamer_schema();
    logger log;
    whole_buffer_streamer streamer(nullptr, log);
    streamer.push_page(test::spf_header_text() + "DATA;\n");
    ASSERT_EQ(streamer.status(), 0);
    streamer.yield_header_instances(false);
    // There is no instance to return, but the read consumes "ENDSEC;" and "DATA;", so no statement
    // end is left for the check below.
    EXPECT_FALSE(streamer.read_instance());
    EXPECT_FALSE(streamer.has_semicolon());
    streamer.push_page("#1=IFCPROPERTYSINGLEVALUE('a;b");
    EXPECT_FALSE(streamer.has_semicolon()) << "a ';' inside a literal is no statement end";
    streamer.push_page("',$,$,$);#2=IFCCARTESIANPOINT((1.));ENDSEC;");
    EXPECT_TRUE(streamer.has_semicolon());
    EXPECT_EQ(streamer.semicolon_count(), 3u) << "ENDSEC; counts too";
    streamer.push_page("/");
    EXPECT_EQ(streamer.semicolon_count(), 3u) << "a page that ends inside a token is no error";
    // In each case the page ends where a name could still continue, so counting stops there
    // without an error and finds the "ENDSEC;" and "DATA;" before it.
    for (const char* cut : {"#", "#+", "#1"}) {
        whole_buffer_streamer waiting(nullptr, log);
        waiting.push_page(test::spf_header_text() + "DATA;\n#1=IFCPOLYLINE((" + cut);
        EXPECT_EQ(waiting.semicolon_count(), 2u) << cut;
        EXPECT_FALSE(waiting.has_semicolon() && waiting.semicolon_count() != 2u) << cut;
    }

    whole_buffer_streamer malformed(nullptr, log);
    malformed.push_page(test::spf_header_text() + "DATA;\n#x,");
    // Here the "#" is followed by a character that can't begin a name and the text goes on after
    // it, so more pages wouldn't help and the count throws.
    EXPECT_THROW(malformed.semicolon_count(), invalid_token_exception);
}

} // namespace
} // namespace kestrum
