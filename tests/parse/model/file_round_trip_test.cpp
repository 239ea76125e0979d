/*
 * Checks that writing a model and reading it back loses nothing, with the three open modes
 * compared on the way. A helper does all the work on a text: a full open yields the reference
 * output, which a paged open of that output and a lazy open of the original must both reproduce.
 * One test feeds it the repository sample, the other a model generated by a script.
 */
#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kestrum/instance_data.h"
#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings as they are in the file, so the text is passed on byte for byte.
std::string file_round_trip_read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Read, write, read the text written, write again: both texts are equal, every instance of the
// first model is in the second with the same values, nothing worse than a warning is logged, and a
// lazy open of the original writes the same text too.
void expect_round_trip(const std::string& original, const std::string& what) {
    temp_directory folder;
    captured_log first_log;
    captured_log second_log;
    captured_log lazy_log;
    const auto first = open_text(original, open_mode::full, first_log.log, folder);
    ASSERT_EQ(first->status, 0) << what;
    const std::string first_text = written(*first);
    const auto second = open_text(first_text, open_mode::paged, second_log.log, folder);
    ASSERT_EQ(second->status, 0) << what;
    EXPECT_EQ(written(*second), first_text) << what;
    // Walks the first model and looks each id up in the second. Instances that only the second
    // model had would not show here, but in the comparison of texts above.
    for (auto it = first->id_view.begin(); !(it == first->id_view.end()); ++it) {
        const auto [id, instance] = *it;
        EXPECT_EQ(text_of(second->instance_by_id(static_cast<int>(id))), text_of(instance)) << what;
    }
    const auto lazy = open_text(original, open_mode::lazy, lazy_log.log, folder);
    ASSERT_EQ(lazy->status, 0) << what;
    // Makes sure the model really is indexed lazily; otherwise the next comparison would only
    // repeat the full open.
    EXPECT_TRUE(lazy->lazy_indexing) << what;
    EXPECT_EQ(written(*lazy), first_text) << what;
    for (const captured_log* captured : {&first_log, &second_log, &lazy_log}) {
        EXPECT_LT(captured->log.max_severity(), logger::error) << what << "\n" << captured->lines.str();
    }
}

// The argument goes into the file name unchanged, so it must be lower case: "ifc4x3_add2" looks
// for kestrum_parse_schema_ifc4x3_add2.so.
bool schema_plugin_built(const std::string& lower_name) {
    return fs::exists(fs::path(KESTRUM_LIBRARY_DIR) / ("kestrum_parse_schema_" + lower_name + ".so"));
}

TEST(file_round_trip, repository_sample) {
    expect_round_trip(file_round_trip_read_file(KESTRUM_SOURCE_DIR "/examples/data/sample.ifc"), "sample.ifc");
}

TEST(file_round_trip, generated_model) {
    const fs::path generator = fs::path(KESTRUM_SHARED_DIR) / "tools/gen_ifc.py";
    if (!fs::exists(generator) || !schema_plugin_built("ifc4x3_add2")) {
        GTEST_SKIP() << "needs " << generator << " and the IFC4X3_ADD2 schema plug-in";
    }
    temp_directory folder;
    const fs::path out = folder.path() / "generated.ifc";
    const std::string command = "python3 '" + generator.string() + "' --mb 0.3 '" + out.string() + "' >/dev/null";
    // A non-zero result, for instance because python3 is missing, skips the test instead of
    // failing it.
    if (std::system(command.c_str()) != 0) {
        GTEST_SKIP() << "the generator did not run";
    }
    expect_round_trip(file_round_trip_read_file(out), "generated.ifc");
}

} // namespace
} // namespace kestrum::test
