// A reader that opens a store read-only, again and again, while another process edits it: each of
// the writer's closes flushes and compacts the store, deleting tables, a log and a manifest that the
// reader may have just found named. No open is refused, and none sees less than an earlier one.

#include <cstddef>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "parse/store/drivers/store_driver_process.h"
#include "support/temp_directory.h"

namespace {

constexpr int read_only_opens = 100;

// What went wrong in the reader's opens, or nothing.
std::string read_only_open_again_and_again(const std::string& path) {
    std::string wrong;
    std::size_t points_before = 0;
    for (int open = 0; open < read_only_opens; ++open) {
        std::ostringstream messages;
        kestrum::logger log;
        log.set_output(nullptr, &messages);
        kestrum::file store(path, kestrum::filetype::rocksdb, true, log);
        if (store.status != 0) {
            wrong += "open " + std::to_string(open) + " refused: " + messages.str();
            continue;
        }
        // Every edit of the writer adds a point, and a later open never sees an earlier state.
        const std::size_t points = store.instances_by_type_excl_subtypes("IfcCartesianPoint").size();
        if (points < points_before) {
            wrong += "open " + std::to_string(open) + " sees " + std::to_string(points) + " points after " +
                     std::to_string(points_before) + "\n";
        }
        points_before = points;
        if (!messages.str().empty()) {
            wrong += "open " + std::to_string(open) + " logged: " + messages.str();
        }
    }
    return wrong;
}

TEST(store_read_only_open, opens_beside_a_writer_that_compacts_are_never_refused) {
    editing_test::test_schema();
    kestrum::test::temp_directory directory;
    const std::string path = (directory.path() / "store").string();
    kestrum::test::store_driver writer("churn", path);
    std::string line;
    ASSERT_TRUE(writer.next_line(line));
    ASSERT_EQ(line, "ready");
    const std::string wrong = read_only_open_again_and_again(path);
    writer.go_on();
    ASSERT_TRUE(writer.next_line(line));
    EXPECT_EQ(writer.wait_for_exit(), 0);
    // The writer went on closing the store while the reader opened it.
    EXPECT_EQ(line.rfind("rounds ", 0), 0u) << line;
    EXPECT_GT(std::stol(line.substr(std::string("rounds ").size())), 1) << line;
    EXPECT_EQ(wrong, "");
}

} // namespace
