// Readers that open a store read-only, again and again, while another process edits it: each of
// the writer's closes flushes and compacts the store, deleting tables, a log and a manifest that a
// reader may have just found named. No open is refused, and none sees less than an earlier one.

#include <array>
#include <cstddef>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "parse/store/drivers/store_driver_process.h"
#include "support/temp_directory.h"

namespace {

constexpr std::size_t read_only_open_readers = 4;
constexpr int read_only_opens_per_reader = 50;

// What went wrong in `opens` opens of one reader, or nothing.
std::string read_only_open_again_and_again(const std::string& path, int opens = read_only_opens_per_reader) {
    std::string wrong;
    std::size_t points_before = 0;
    for (int open = 0; open < opens; ++open) {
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

TEST(store_read_only_open_concurrency, opens_beside_a_writer_that_compacts_are_never_refused) {
    editing_test::test_schema();
    kestrum::test::temp_directory directory;
    const std::string path = (directory.path() / "store").string();
    kestrum::test::store_driver writer("churn", path);
    std::string line;
    ASSERT_TRUE(writer.next_line(line));
    ASSERT_EQ(line, "ready");
    // A first open on this thread, before the readers start: RocksDB makes its shared background
    // threads on first use, behind a guard that ThreadSanitizer cannot see in a library built
    // without it.
    ASSERT_EQ(read_only_open_again_and_again(path, 1), "");
    std::array<std::string, read_only_open_readers> wrong;
    {
        std::vector<std::jthread> readers;
        for (std::size_t reader = 0; reader < read_only_open_readers; ++reader) {
            readers.emplace_back([&, reader] { wrong[reader] = read_only_open_again_and_again(path); });
        }
    }
    writer.go_on();
    ASSERT_TRUE(writer.next_line(line));
    EXPECT_EQ(writer.wait_for_exit(), 0);
    // The writer went on closing the store while the readers opened it.
    EXPECT_EQ(line.rfind("rounds ", 0), 0u) << line;
    EXPECT_GT(std::stol(line.substr(std::string("rounds ").size())), 1) << line;
    for (std::size_t reader = 0; reader < read_only_open_readers; ++reader) {
        EXPECT_EQ(wrong[reader], "") << "reader " << reader;
    }
}

} // namespace
