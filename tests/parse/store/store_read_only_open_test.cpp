// Readers that open a store read-only, again and again, while another process edits it: each of
// the writer's closes flushes and compacts the store, deleting tables, a log and a manifest that a
// reader may have just found named. No open is refused, whether one thread opens, several threads
// of one process or several processes at once, and none sees less than an earlier one. A store
// whose table is really gone is still refused, with RocksDB's reason.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "parse/store/drivers/read_only_opens.h"
#include "parse/store/drivers/store_driver_process.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

// A writer process at work on a new store at `path` while `read` runs; what `read` found wrong.
template <typename Read>
std::string beside_a_writer(const std::string& path, Read read) {
    kestrum::test::store_driver writer("churn", path);
    std::string line;
    EXPECT_TRUE(writer.next_line(line));
    EXPECT_EQ(line, "ready");
    const std::string wrong = read();
    writer.go_on();
    EXPECT_TRUE(writer.next_line(line));
    EXPECT_EQ(writer.wait_for_exit(), 0);
    // The writer went on closing the store while the readers opened it.
    EXPECT_EQ(line.rfind("rounds ", 0), 0u) << line;
    EXPECT_GT(std::stol(line.substr(std::string("rounds ").size())), 1) << line;
    return wrong;
}

class store_read_only_open : public ::testing::Test {
protected:
    store_read_only_open() { editing_test::test_schema(); }

    kestrum::test::temp_directory directory;
    const std::string path = (directory.path() / "store").string();
};

TEST_F(store_read_only_open, opens_beside_a_writer_that_compacts_are_never_refused) {
    EXPECT_EQ(beside_a_writer(path, [&] { return kestrum::test::read_only_opens(path, 1, 100); }), "");
}

TEST_F(store_read_only_open, opens_on_several_threads_beside_a_writer_are_never_refused) {
    EXPECT_EQ(beside_a_writer(path, [&] { return kestrum::test::read_only_opens(path, 8, 15); }), "");
}

TEST_F(store_read_only_open, opens_in_several_processes_beside_a_writer_are_never_refused) {
    constexpr int reader_processes = 4;
    const std::string wrong = beside_a_writer(path, [&] {
        std::vector<std::unique_ptr<kestrum::test::store_driver>> readers;
        for (int reader = 0; reader < reader_processes; ++reader) {
            readers.push_back(std::make_unique<kestrum::test::store_driver>("readers", path));
        }
        std::string found;
        for (const auto& reader : readers) {
            for (std::string line; reader->next_line(line) && line != "end";) {
                found += line + "\n";
            }
            EXPECT_EQ(reader->wait_for_exit(), 0);
        }
        return found;
    });
    EXPECT_EQ(wrong, "");
}

// Nothing races here: the table is gone for good, and the refusal names it, and its kind once.
TEST_F(store_read_only_open, a_store_whose_table_is_gone_is_refused_with_the_reason) {
    {
        std::ostringstream messages;
        kestrum::logger log;
        log.set_output(nullptr, &messages);
        kestrum::file made(&editing_test::test_schema(), kestrum::filetype::rocksdb, path, log);
        made.create(made.schema()->declaration_by_name("IfcWall"), 7);
    }
    std::string table;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
        if (entry.path().extension() == ".sst") {
            table = entry.path().stem().string();
            fs::remove(entry.path());
            break;
        }
    }
    ASSERT_NE(table, "");
    for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only ? "read-only" : "writable");
        std::ostringstream messages;
        kestrum::logger log;
        log.set_output(nullptr, &messages);
        kestrum::file store(path, kestrum::filetype::rocksdb, read_only, log);
        EXPECT_EQ(store.status, 1);
        const std::string logged = messages.str();
        EXPECT_NE(logged.find("Cannot open the store at " + path + ": Corruption: "), std::string::npos) << logged;
        EXPECT_EQ(logged.find("Corruption: Corruption:"), std::string::npos) << logged;
        EXPECT_NE(logged.find(table), std::string::npos) << logged;
        EXPECT_NE(logged.find("No such file or directory"), std::string::npos) << logged;
    }
}

} // namespace
