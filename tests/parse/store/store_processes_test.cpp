// Stores worked on by other processes: typed values made in one process never take the number of
// one made in another, a process killed at any moment leaves every edit it reported whole and no
// edit in part, and one killed while it makes a store leaves the path as it was or a whole store.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "parse/model_fixture.h"
#include "parse/store/drivers/store_driver_process.h"
#include "parse/store/drivers/store_edit_script.h"
#include "parse/store/script_replay.h"
#include "support/temp_directory.h"

namespace {

std::string run_to_end(const std::string& mode, const std::string& directory) {
    kestrum::test::store_driver d(mode, directory);
    std::string all;
    for (std::string line; d.next_line(line);) {
        all += line + "\n";
    }
    EXPECT_EQ(d.wait_for_exit(), 0) << mode;
    return all;
}

TEST(store_processes, a_typed_value_made_later_never_replaces_one_made_before) {
    kestrum::test::temp_directory directory;
    const std::string path = directory.path().string() + "/store";
    run_to_end("typed-first", path);
    run_to_end("typed-second", path);
    EXPECT_EQ(run_to_end("typed-check", path), "2.5\n");
}

TEST(store_processes, a_store_another_process_writes_is_not_opened_for_writing_and_says_why) {
    editing_test::test_schema();
    kestrum::test::temp_directory directory;
    const std::string path = directory.path().string() + "/store";
    kestrum::test::store_driver writer("script", path);
    std::string line;
    ASSERT_TRUE(writer.next_line(line));
    ASSERT_EQ(line, "done 0");
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    kestrum::file locked(path, kestrum::filetype::rocksdb, false, log);
    EXPECT_EQ(locked.status, 1);
    const std::string text = messages.str();
    EXPECT_NE(text.find("Cannot open the store at " + path + ": "), std::string::npos) << text;
    // RocksDB's own words for the lock the writer holds.
    EXPECT_NE(text.find("lock"), std::string::npos) << text;
    kestrum::file reader(path, kestrum::filetype::rocksdb, true, log);
    EXPECT_EQ(reader.status, 0);
}

TEST(store_processes, a_killed_process_leaves_every_edit_whole_or_absent) {
    editing_test::test_schema();
    std::mt19937 random(20261214);
    std::uniform_int_distribution<int> moment(1, store_script::step_count - 2);
    // Kills after a seeded number of reported steps, and once inside an unbatch.
    std::vector<int> after = {moment(random), moment(random), moment(random)};
    after.push_back(-1);
    for (const int reported_before_kill : after) {
        SCOPED_TRACE(reported_before_kill);
        kestrum::test::temp_directory directory;
        const std::string path = directory.path().string() + "/store";
        int done = 0;
        {
            kestrum::test::store_driver d("script", path);
            bool killed = false;
            // The driver waits after each step until it is let go on; once the moment has come,
            // it is let into its next step and killed at once, so the kill falls inside that step
            // or just after it. What it printed before the kill is read to the end, so `done`
            // counts every step it reported.
            for (std::string line; d.next_line(line);) {
                const bool step_done = line.rfind("done ", 0) == 0;
                done += step_done ? 1 : 0;
                if (killed) {
                    continue;
                }
                if (step_done) {
                    d.go_on();
                }
                if ((reported_before_kill < 0 && line.rfind("unbatch ", 0) == 0) || done == reported_before_kill) {
                    d.kill_now();
                    killed = true;
                }
            }
            EXPECT_EQ(d.wait_for_exit(), -1);
            EXPECT_LT(done, store_script::step_count);
        }
        ASSERT_GT(done, 0);
        std::ostringstream messages;
        kestrum::logger log;
        log.set_output(nullptr, &messages);
        for (const bool read_only : {true, false}) {
            kestrum::file f(path, kestrum::filetype::rocksdb, read_only, log);
            ASSERT_EQ(f.status, 0);
            const std::string text = editing_test::data_section(f);
            // The step after the last one reported may have finished before the kill.
            EXPECT_TRUE(text == store_script::text_after(done) || text == store_script::text_after(done + 1)) << text;
            for (const kestrum::declaration* type : f.schema()->declarations()) {
                if (type->as_entity() != nullptr) {
                    for (const express::base& instance : f.instances_by_type_excl_subtypes(type)) {
                        f.instances_by_reference(static_cast<int>(instance.id()));
                        f.get_total_inverses(static_cast<int>(instance.id()));
                    }
                }
            }
        }
        EXPECT_EQ(messages.str().find("rror"), std::string::npos) << messages.str();
    }
}

// Whether `path` holds what it held before a creation (nothing, or an empty directory) or a whole
// store; anything else is reported.
void expect_as_before_or_whole(const std::filesystem::path& path, bool was_directory, kestrum::logger& log) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        EXPECT_FALSE(was_directory) << "the empty directory is gone";
        return;
    }
    if (std::filesystem::is_empty(path, error)) {
        EXPECT_TRUE(was_directory) << "an empty directory was left";
        return;
    }
    kestrum::file store(path.string(), kestrum::filetype::rocksdb, true, log);
    ASSERT_EQ(store.status, 0) << "neither as before nor a store";
    EXPECT_EQ(store.schema()->name(), "IFC4X3_TEST");
}

TEST(store_processes, a_store_being_made_appears_at_its_path_whole_at_once) {
    editing_test::test_schema();
    kestrum::test::temp_directory directory;
    const std::filesystem::path path = directory.path() / "store";
    kestrum::test::store_driver d("create", path.string());
    std::string line;
    ASSERT_TRUE(d.next_line(line));
    // Watched as closely as the file system allows: the first time the path is there, it holds
    // a store that names its manifest.
    std::error_code error;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!std::filesystem::exists(path, error)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no store was made";
    }
    std::ifstream current(path / "CURRENT");
    std::string manifest;
    std::getline(current, manifest);
    EXPECT_EQ(manifest.rfind("MANIFEST-", 0), 0u) << manifest;
    EXPECT_EQ(d.wait_for_exit(), 0);
}

TEST(store_processes, a_creation_killed_at_any_moment_leaves_the_path_as_it_was_or_a_whole_store) {
    editing_test::test_schema();
    kestrum::test::temp_directory directory;
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    using clock = std::chrono::steady_clock;
    // How long a whole creation takes here, from "ready" to "made".
    clock::duration whole{};
    {
        kestrum::test::store_driver d("create", (directory.path() / "timed").string());
        std::string line;
        ASSERT_TRUE(d.next_line(line));
        const clock::time_point ready = clock::now();
        ASSERT_TRUE(d.next_line(line));
        ASSERT_EQ(line, "made");
        whole = clock::now() - ready;
        EXPECT_EQ(d.wait_for_exit(), 0);
    }
    // Kills spread over the creation and a little past it, at a missing path and at an empty
    // directory in turn.
    constexpr int trials = 8;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE(trial);
        const bool was_directory = trial % 2 == 1;
        const std::filesystem::path path = directory.path() / ("store" + std::to_string(trial));
        if (was_directory) {
            std::filesystem::create_directory(path);
        }
        {
            kestrum::test::store_driver d("create", path.string());
            std::string line;
            ASSERT_TRUE(d.next_line(line));
            std::this_thread::sleep_for(whole * 1.2 * (trial + 0.5) / trials);
            d.kill_now();
            d.wait_for_exit();
        }
        expect_as_before_or_whole(path, was_directory, log);
        // Whatever a kill left beside it, a new store can be made where none was made.
        if (!std::filesystem::exists(path / "CURRENT")) {
            kestrum::file made(&editing_test::test_schema(), kestrum::filetype::rocksdb, path.string(), log);
            EXPECT_EQ(made.status, 0);
        }
    }
    EXPECT_EQ(messages.str(), "");
}

} // namespace
