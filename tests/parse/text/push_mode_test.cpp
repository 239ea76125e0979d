#include "kestrum/instance_streamer.h"

#include "kestrum/exception.h"
#include "parse/streamer_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrum {
namespace {

using whole_buffer_streamer = instance_streamer<file_reader<full_buffer_impl>>;

std::string read_all(whole_buffer_streamer& streamer) {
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
        if (streamer.status() != 0) {
            continue;
        }
        while (auto instance = streamer.read_instance()) {
            out += test::instance_text(std::get<0>(*instance), std::get<2>(*instance)) + "\n";
        }
    }
    return out + "status " + std::to_string(streamer.status()) + "\n";
}

std::string read_whole(std::string text, logger& log) {
    whole_buffer_streamer streamer(text.data(), static_cast<int>(text.size()), nullptr, log);
    streamer.yield_header_instances(false);
    return read_all(streamer);
}

TEST(push_mode, pages_of_any_size_give_the_whole_buffer_instances) {
    test::streamer_schema();
    const std::string text = test::spf_file(
        "#1=IFCCARTESIANPOINT((0.,1.5E-3,-7.));\n/* a ; comment */#2=IFCPOLYLINE((#1,#3));\n"
        "#3=IFCCARTESIANPOINT((2.));#4=IFCPROPERTYSINGLEVALUE('a;b''c\\X2\\00E9\\X0\\',$,IFCLABEL('x;)'),$);\n"
        "#5=IFCFOO(1);\n#123456=IFCWALL('2O2Fr$t4X7Zf8NOew3FLOH',$,'w',$,$,$,$,$,.NOTDEFINED.);\n");
    logger whole_log;
    test::keep_log(whole_log);
    const std::string expected = read_whole(text, whole_log);
    ASSERT_NE(expected.find("123456 #123456=IFCWALL"), std::string::npos) << expected;
    for (const std::size_t page : {1, 7, 4096}) {
        logger log;
        test::keep_log(log);
        EXPECT_EQ(read_pushed(text, page, log), expected) << "pages of " << page;
        EXPECT_EQ(test::log_lines(log, 0), test::log_lines(whole_log, 0)) << "pages of " << page;
    }
}

TEST(push_mode, the_corpus_in_small_pages) {
    const std::filesystem::path corpus = std::filesystem::path(KESTRUM_SHARED_DIR) / "samples" / "ifc4x3";
    plugin::set_search_paths({KESTRUM_LIBRARY_DIR});
    try {
        schema_by_name("IFC4X3_ADD2");
    } catch (const std::exception&) {
        GTEST_SKIP() << "the IFC4X3_ADD2 schema plug-in is built only when the shared schemas are present";
    }
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::string text;
        {
            file_reader<full_buffer_impl> reader(entry.path().string());
            text.assign(reader.source()->contiguous(0));
        }
        logger whole_log;
        test::keep_log(whole_log);
        const std::string expected = read_whole(text, whole_log);
        for (const std::size_t page : {1, 7, 4096}) {
            logger log;
            test::keep_log(log);
            EXPECT_EQ(read_pushed(text, page, log), expected) << entry.path() << " in pages of " << page;
        }
    }
}

TEST(push_mode, header_split_across_pages_is_read_once_complete) {
    test::streamer_schema();
    const std::string text = test::spf_file("#1=IFCCARTESIANPOINT((1.));\n");
    logger log;
    test::keep_log(log);
    whole_buffer_streamer streamer(nullptr, log);
    streamer.push_page("");
    EXPECT_EQ(streamer.status(), 2);
    const std::size_t cut = text.find("FILE_NAME") + 4;
    streamer.push_page(text.substr(0, cut));
    EXPECT_EQ(streamer.status(), 2);
    streamer.push_page(text.substr(cut));
    EXPECT_EQ(streamer.status(), 0);
    EXPECT_EQ(log.get_log(), "");
    EXPECT_EQ(read_all(streamer), "0 FILE_DESCRIPTION(('ViewDefinition'),'2;1')\n"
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
    EXPECT_FALSE(streamer.read_instance());
    EXPECT_FALSE(streamer.has_semicolon());
    streamer.push_page("#1=IFCPROPERTYSINGLEVALUE('a;b");
    EXPECT_FALSE(streamer.has_semicolon()) << "a ';' inside a literal is no statement end";
    streamer.push_page("',$,$,$);#2=IFCCARTESIANPOINT((1.));ENDSEC;");
    EXPECT_TRUE(streamer.has_semicolon());
    EXPECT_EQ(streamer.semicolon_count(), 3u) << "ENDSEC; counts too";
    streamer.push_page("/");
    EXPECT_EQ(streamer.semicolon_count(), 3u) << "a page that ends inside a token is no error";

    whole_buffer_streamer malformed(nullptr, log);
    malformed.push_page(test::spf_header_text() + "DATA;\n#x,");
    EXPECT_THROW(malformed.semicolon_count(), invalid_token_exception);
}

} // namespace
} // namespace kestrum
