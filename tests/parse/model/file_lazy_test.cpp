#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "parse/file_fixture.h"
#include "parse/reading_threads.h"

namespace kestrum::test {
namespace {

std::size_t loaded(const file& model) {
    std::size_t n = 0;
    for (const auto& [id, record] : std::get<impl::in_memory_file_storage>(model.storage).by_id) {
        n += record->row() != nullptr ? 1 : 0;
    }
    return n;
}

TEST(file_lazy, instances_are_parsed_on_first_use) {
    const std::string text = spf_file("#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
                                      "#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
                                      "#3=IFCLOCALPLACEMENT(#99,#2);\n"
                                      "#4=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'w',$,$,#3,$,$,$);\n");
    temp_directory folder;
    captured_log captured;
    const auto model = open_text(text, open_mode::lazy, captured.log, folder);
    ASSERT_EQ(model->status, 0);
    EXPECT_TRUE(model->lazy_indexing);
    EXPECT_EQ(model->instances_by_type("IfcWall").size(), 1u);
    EXPECT_EQ(model->instance_by_guid("3vB2YO$MX4xv5uCqZZG05x").id(), 4u);
    EXPECT_EQ(model->instances_by_reference(2).size(), 1u);
    EXPECT_EQ(loaded(*model), 0u) << "queries parse nothing";
    EXPECT_TRUE(captured.messages().empty());

    const express::entity placement(model->instance_by_id(3));
    EXPECT_TRUE(placement.get("PlacementRelTo").isNull());
    EXPECT_EQ(loaded(*model), 1u);
    const std::vector<std::string> dangling{
        "error: Instance reference #99 used by instance #3 at attribute index 0 not found at offset " +
        std::to_string(text.find("#99"))};
    EXPECT_EQ(captured.messages(), dangling) << "reported when the instance is parsed";
    EXPECT_EQ(express::base(placement.get_value<express::base>("RelativePlacement")).id(), 2u);
    EXPECT_EQ(captured.messages(), dangling) << "and only once";
}

TEST(file_lazy, parse_error_on_demand_throws_on_every_access) {
    const std::string text = spf_file("#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
                                      "#2=IFCCARTESIANPOINT((1x2,0.,0.));\n"
                                      "#3=IFCPOLYLINE((#1,#2));\n");
    temp_directory folder;
    logger log;
    const auto model = open_text(text, open_mode::lazy, log, folder);
    ASSERT_EQ(model->status, 0);
    const express::base broken = model->instance_by_id(2);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_ANY_THROW(broken.get_attribute_value(0)) << attempt;
        EXPECT_EQ(broken.data()->row(), nullptr);
    }
    EXPECT_EQ(express::entity(model->instance_by_id(3)).get("Points").size(), 2);
    EXPECT_EQ(model->instances_by_reference(2).size(), 1u) << "the scan recorded its references";
}

// A lazy open answers like a full read and writes the same text (the shared samples are compared
// by the round trip test).
std::vector<std::uint32_t> file_lazy_ids(const std::vector<express::base>& instances) {
    std::vector<std::uint32_t> out;
    for (const express::base& instance : instances) {
        out.push_back(instance.id());
    }
    return out;
}

TEST(file_lazy, equals_the_full_read) {
    std::vector<std::string> texts{spf_file("#1=IFCCARTESIANPOINT((0.,0.,0.));\n"),
                                   // Names too sparse for a table by name.
                                   spf_file("#1=IFCCARTESIANPOINT((0.,0.,0.));\n#9000000=IFCCARTESIANPOINT((1.,0.,0.));\n"
                                            "#2=IFCPOLYLINE((#1,#9000000));\n")};
    std::ifstream sample(KESTRUM_SOURCE_DIR "/examples/data/sample.ifc", std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(sample), std::istreambuf_iterator<char>());
    // Far more instances than the size of the text suggests, of two types in turn: the handles
    // kept for the type lists outgrow their first room, and move in several steps.
    std::string small;
    // Appended: a literal put in front of a fresh string draws a false -Wrestrict from GCC 12.
    for (int name = 1; name <= 140000; ++name) {
        small += '#';
        small += std::to_string(name);
        small += name % 3 == 0 ? "=IFCDIRECTION((1.));\n" : "=IFCCARTESIANPOINT((0.));\n";
    }
    texts.push_back(spf_file(small));
    for (const std::string& text : texts) {
        temp_directory folder;
        logger full_log;
        logger lazy_log;
        const auto full = open_text(text, open_mode::full, full_log, folder);
        const auto lazy = open_text(text, open_mode::lazy, lazy_log, folder);
        ASSERT_EQ(full->status, 0);
        ASSERT_EQ(lazy->status, 0);
        EXPECT_TRUE(lazy->lazy_indexing);
        for (auto it = full->types_begin(); !(it == full->types_end()); ++it) {
            EXPECT_EQ(full->instances_by_type(*it).size(), lazy->instances_by_type(*it).size()) << (*it)->name();
            EXPECT_EQ(file_lazy_ids(full->instances_by_type_excl_subtypes(*it)), file_lazy_ids(lazy->instances_by_type_excl_subtypes(*it)))
                << (*it)->name();
        }
        EXPECT_EQ(written(*full), written(*lazy));
    }
}

// Walls whose names each hold two lowercase hexadecimal digits, and one more whose GlobalId holds
// one; read in stretches of a few instances, several stretches on each thread.
std::string walls_with_lowercase_hex(int count) {
    std::string walls = "#999=IFCWALL('2O2Fr$t4X7Zf8NOew3F\\X\\e9',$,$,$,$,$,$,$,$);\n";
    for (int name = 1; name <= count; ++name) {
        const std::string number = std::to_string(10 + name);
        walls += "#" + std::to_string(name) + "=IFCWALL('2O2Fr$t4X7Zf8NOew3FLO" + number +
                 "',$,'\\X\\e9\\X\\e8',$,$,$,$,$,$);\n";
    }
    return walls;
}

// Every open, lazy or not, on one thread or several, logs each warning of a string once and in
// file order, as one thread reading in full does, however many instances are loaded afterwards.
// Nothing is said to another logger.
TEST(file_lazy, string_warnings_are_logged_once_in_every_mode) {
    const int walls = 40;
    logger& root = logger::root();
    root.output_format(logger::in_memory);
    const std::string text = spf_file(walls_with_lowercase_hex(walls));
    std::vector<std::string> full_read;
    {
        const reading_threads one(1, 1 << 20);
        temp_directory folder;
        captured_log captured;
        open_text(text, open_mode::full, captured.log, folder);
        full_read = captured.messages();
    }
    EXPECT_EQ(std::count_if(full_read.begin(), full_read.end(),
                            [](const std::string& m) { return m.starts_with("warning SYN002"); }),
              2 * walls + 1);
    for (const unsigned threads : {1U, 3U}) {
        const reading_threads stretches(threads, 256);
        for (const open_mode mode : {open_mode::full, open_mode::paged, open_mode::lazy, open_mode::lazy_paged,
                                     open_mode::memory, open_mode::stream}) {
            const std::string what = std::string(mode_name(mode)) + ", " + std::to_string(threads) + " threads";
            temp_directory folder;
            captured_log captured;
            const auto opened = open_text(text, mode, captured.log, folder);
            written(*opened);
            EXPECT_EQ(captured.messages(), full_read) << what;
        }
    }
    EXPECT_EQ(root.count("SYN002"), 0u);
    root.clear();
    root.output_format(logger::plain);
}

// Each warning of a string as "CODE at OFFSET", in the order logged.
std::vector<std::string> string_warnings(const std::vector<std::string>& messages) {
    std::vector<std::string> warnings;
    for (const std::string& m : messages) {
        const std::size_t offset = m.find("offset ") + 7;
        const std::size_t digits = m.find_first_not_of("0123456789", offset) - offset;
        warnings.push_back(m.substr(8, 6) + " at " + m.substr(offset, digits));
    }
    return warnings;
}

// A lowercase hexadecimal escape (SYN002) is reported where the text is first read: by a full read,
// and by a lazy model's scan, in file order. A raw ISO 8859-1 byte (SYN003) is reported where its
// string is decoded: by a full read in file order, by a lazy model when the instance is loaded, in
// the order of loading, and never for an instance never loaded.
TEST(file_lazy, a_raw_byte_is_reported_when_its_instance_is_loaded) {
    const std::string text = spf_file("#3=IFCWALL('2O2Fr$t4X7Zf8NOew3FL13',$,'caf\xE9',$,$,$,$,$,$);\n"
                                      "#1=IFCWALL('2O2Fr$t4X7Zf8NOew3FL11',$,'\\X\\e9',$,$,$,$,$,$);\n"
                                      "#2=IFCWALL('2O2Fr$t4X7Zf8NOew3FL12',$,'\xE9l\xE8ve',$,$,$,$,$,$);\n");
    const auto at = [&](const char* code, const std::string& found) {
        return std::string(code) + " at " + std::to_string(text.find(found));
    };
    const std::string raw_in_3 = at("SYN003", "\xE9'"), hex_in_1 = at("SYN002", "e9'"),
                      raw_in_2 = at("SYN003", "\xE9l");
    const struct {
        open_mode mode;
        std::vector<unsigned> loads;
        std::vector<std::string> warnings;
    } cases[] = {
        {open_mode::full, {}, {raw_in_3, hex_in_1, raw_in_2}},
        {open_mode::lazy, {}, {hex_in_1}},
        {open_mode::lazy, {1}, {hex_in_1}},
        {open_mode::lazy, {2, 3}, {hex_in_1, raw_in_2, raw_in_3}},
        {open_mode::lazy_paged, {3, 1, 2, 3}, {hex_in_1, raw_in_3, raw_in_2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(mode_name(c.mode)) + ", " + std::to_string(c.loads.size()) + " loads");
        temp_directory folder;
        captured_log captured;
        const auto model = open_text(text, c.mode, captured.log, folder);
        ASSERT_EQ(model->status, 0);
        for (const unsigned id : c.loads) {
            static_cast<void>(model->instance_by_id(static_cast<int>(id)).get_attribute_value(2));
        }
        EXPECT_EQ(string_warnings(captured.messages()), c.warnings);
    }
}

} // namespace
} // namespace kestrum::test
