// Every exchange file of the shared samples folder, written by other programs, opened in each way a
// model can be opened and written back.

#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "kestrum/attribute_value.h"
#include "kestrum/schema.h"
#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

const fs::path& samples_folder() {
    static const fs::path folder = fs::path(KESTRUM_SHARED_DIR) / "samples";
    return folder;
}

// Collects the samples below the folder, in sorted order because directory iteration has no
// defined one and the test order should not vary. The error code passed to the iterator turns a
// missing folder into an empty list instead of an exception; this runs while tests are being
// registered, where an exception would end the whole program.
std::vector<fs::path> sample_files() {
    std::vector<fs::path> files;
    std::error_code missing;
    for (fs::recursive_directory_iterator it(samples_folder(), missing), end; !missing && it != end; ++it) {
        if (it->is_regular_file() && it->path().extension() == ".ifc") {
            files.push_back(it->path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The first identifier of FILE_SCHEMA, found without the reader under test.
std::string file_schema_name(const std::string& text) {
    // Gives the text between the first pair of quotes, with white space allowed around both
    // parentheses; without a match the name is empty.
    static const std::regex file_schema(R"(FILE_SCHEMA\s*\(\s*\(\s*'([^']*)')");
    std::smatch match;
    return std::regex_search(text, match, file_schema) ? match[1].str() : "";
}

// The number of "#n=" statements after the DATA keyword, counted without the reader under test:
// string literals (with their doubled quotes) and comments are stepped over.
std::size_t instance_statements(const std::string& text) {
    std::size_t count = 0;
    const std::size_t size = text.size();
    // Without a DATA line find returns npos, which is not below size, so the loop is skipped and
    // the count is 0. Starting here also keeps header strings out of the count.
    for (std::size_t i = text.find("\nDATA;"); i < size; ++i) {
        if (text[i] == '\'') {
            // The literal ends at a quote that is not doubled.
            for (++i; i < size; ++i) {
                if (text[i] == '\'') {
                    if (i + 1 < size && text[i + 1] == '\'') {
                        // Steps onto the second quote of a pair; the loop's own increment then
                        // passes it, so 'it''s' is one literal.
                        ++i;
                    } else {
                        break;
                    }
                }
            }
        } else if (text.compare(i, 2, "/*") == 0) {
            i = text.find("*/", i + 2);
            if (i == std::string::npos) {
                break;
            }
            ++i;
        } else if (text[i] == '#') {
            std::size_t at = i + 1;
            while (at < size && std::isdigit(static_cast<unsigned char>(text[at]))) {
                ++at;
            }
            const bool named = at > i + 1;
            while (at < size && std::isspace(static_cast<unsigned char>(text[at]))) {
                ++at;
            }
            // Adds one only for a number followed by "=": "#5 = B(#1)" counts once, because the #1
            // inside is followed by ")".
            count += named && at < size && text[at] == '=';
        }
    }
    return count;
}

// Sums the instances of each type without its subtypes, so an instance is counted under its own
// type alone; with subtypes included it would be counted again for each supertype.
std::size_t instances_by_type_count(file& model) {
    std::size_t count = 0;
    for (auto type = model.types_begin(); !(type == model.types_end()); ++type) {
        count += model.instances_by_type_excl_subtypes(*type).size();
    }
    return count;
}

std::size_t instances_by_id_count(file& model) {
    std::size_t count = 0;
    for (auto it = model.id_view.begin(); !(it == model.id_view.end()); ++it) {
        ++count;
    }
    return count;
}

// Every IfcRoot instance is found by its GlobalId, and the GlobalId has the length of one.
void expect_found_by_guid(file& model, const std::string& what) {
    std::size_t roots = 0;
    for (const express::base& instance : model.instances_by_type(model.ifcroot_type)) {
        const std::string guid = instance.get_attribute_value(0);
        // An ASSERT in a helper returns from the helper only, so the calling test goes on with its
        // next checks after a wrong length.
        ASSERT_EQ(guid.size(), 22u) << what << " #" << instance.id();
        EXPECT_EQ(model.instance_by_guid(guid).identity(), instance.identity()) << what << " " << guid;
        ++roots;
    }
    EXPECT_GT(roots, 0u) << what;
}

class corpus : public testing::TestWithParam<fs::path> {};

TEST_P(corpus, opens_cleanly_every_way_and_writes_back_stably) {
    const std::string original = read_file(GetParam());
    const std::string schema_name = file_schema_name(original);
    streamer_schema();
    try {
        schema_by_name(schema_name);
    } catch (const std::exception&) {
        // A sample whose schema cannot be loaded is skipped rather than failed, since that says
        // nothing about the reader.
        GTEST_SKIP() << "needs the schema plug-in of '" << schema_name << "'";
    }
    const std::size_t statements = instance_statements(original);
    // With zero statements the count comparisons below would hold for a model that read nothing.
    ASSERT_GT(statements, 0u);

    temp_directory folder;
    std::string first_text;
    // The full read must stay first: its text becomes the reference that the other four modes are
    // compared with, as the failure message says.
    for (const open_mode mode :
         {open_mode::full, open_mode::paged, open_mode::lazy, open_mode::memory, open_mode::stream}) {
        const std::string what = GetParam().filename().string() + " (" + mode_name(mode) + ")";
        captured_log log;
        const auto model = open_text(original, mode, log.log, folder);
        ASSERT_EQ(model->status, 0) << what << "\n" << log.lines.str();
        EXPECT_LT(log.log.max_severity(), logger::error) << what << "\n" << log.lines.str();
        EXPECT_EQ(model->schema()->name(), schema_name) << what;
        if (mode == open_mode::lazy) {
            EXPECT_TRUE(model->lazy_indexing) << what << " was read in full\n" << log.lines.str();
        }
        EXPECT_EQ(instances_by_type_count(*model), statements) << what;
        EXPECT_EQ(instances_by_id_count(*model), statements) << what;
        expect_found_by_guid(*model, what);
        const std::string text = written(*model);
        if (first_text.empty()) {
            first_text = text;
        } else {
            EXPECT_EQ(text, first_text) << what << " writes another text than a full read";
        }
    }

    // The text written reads back into the same instances and writes the same text again.
    captured_log log;
    // Both reads share one log, so the severity check below covers the two of them.
    const auto first = open_text(original, open_mode::full, log.log, folder);
    const auto second = open_text(first_text, open_mode::memory, log.log, folder);
    ASSERT_EQ(second->status, 0) << log.lines.str();
    EXPECT_LT(log.log.max_severity(), logger::error) << log.lines.str();
    EXPECT_EQ(written(*second), first_text);
    // Comparing instance by instance names the one that differs, where the comparison of whole
    // texts above only shows that something does.
    for (auto it = first->id_view.begin(); !(it == first->id_view.end()); ++it) {
        const auto [id, instance] = *it;
        EXPECT_EQ(text_of(second->instance_by_id(static_cast<int>(id))), text_of(instance));
    }
}

// Test names may hold only letters, digits and underscores, and must be unique within the suite.
// Keeping the folder in the name tells equal file names apart: "ifc4x3/beam-revolved-solid.ifc"
// becomes "ifc4x3_beam_revolved_solid".
std::string test_name(const testing::TestParamInfo<fs::path>& info) {
    std::string name = fs::relative(info.param, samples_folder()).replace_extension().string();
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) {
            c = '_';
        }
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(samples, corpus, testing::ValuesIn(sample_files()), test_name);
// Without the shared folder there is no sample; the test below says so.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(corpus);

TEST(corpus_samples, present) {
    if (sample_files().empty()) {
        GTEST_SKIP() << "no .ifc file under " << samples_folder();
    }
}

TEST(corpus_samples, statements_are_counted_outside_literals_and_comments) {
    // Counted are #1, #5 and #6. The header's #1= lies before DATA, #2= and #3= lie in literals,
    // the second behind a doubled quote, #4= lies in a comment, and the references #1 and #5 have
    // no "=" after them.
    EXPECT_EQ(instance_statements("HEADER;FILE_NAME('#1=');ENDSEC;\nDATA;\n#1=A('#2=','it''s #3=');/* #4= */\n"
                                  "#5 = B(#1);#6=C((#5));ENDSEC;"),
              3u);
}

} // namespace
} // namespace kestrum::test
