// A thread that cannot start at any point of a process's work with stores (open one, edit it and
// close it; open a second; open a third; end): each open is done or fails with status 1 naming the
// store's background threads, and nothing the failure leaves behind ends the process later, at a
// later open or at its end. Each run is a child process that ends as a program does, under a
// watchdog; the parent never starts RocksDB, whose threads a child would not have.

#include <algorithm>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "parse/store/wall_store.h"
#include "support/failing_thread_starts.h"
#include "support/in_child.h"
#include "support/temp_directory.h"
#include "support/watchdog.h"

namespace {

namespace wall_store = kestrum::test::wall_store;

using kestrum::file;

// RocksDB leaks the little it allocated for a thread that could not start. A child that meets such
// a failure ends without LeakSanitizer's check at exit, which would take that for the library's.
bool thread_start_fails = false;

} // namespace

extern "C" int __lsan_is_turned_off() { return thread_start_fails ? 1 : 0; }

namespace {

const std::string no_thread = "Cannot start the store's background threads: Resource temporarily unavailable";

// `step` in a child process that ends as a program does, failing the test program where it hangs.
std::string watched(const std::string& what, const std::function<std::string()>& step) {
    const kestrum::test::hang_watch watch(what);
    return kestrum::test::in_child(step, true);
}

class store_thread_failure : public ::testing::Test {
protected:
    void SetUp() override {
        log.set_output(nullptr, &messages);
        const std::string made = watched("making the stores", [&] {
            for (const std::string& store : stores) {
                wall_store::open(store, log);
            }
            return std::string("made");
        });
        ASSERT_EQ(made, "made");
    }

    // An open of `store`, and what `work` does with it: a line, "done" or why not.
    std::string opened(const std::string& store, const std::function<void(file&)>& work) {
        messages.str("");
        try {
            file f(store, kestrum::filetype::rocksdb, false, log);
            if (f.status != 0) {
                std::string logged = messages.str();
                std::replace(logged.begin(), logged.end(), '\n', ' ');
                return "status " + std::to_string(f.status) + " | " + logged;
            }
            work(f);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "done";
    }

    // Opens the first store, edits and closes it; then opens the second and the third.
    std::string sequence() {
        std::string said = opened(stores[0], [](file& f) {
            f.create(f.schema()->declaration_by_name("IfcCartesianPoint"));
            std::get<kestrum::impl::rocks_db_file_storage>(f.storage).close();
        });
        for (const std::string& store : {stores[1], stores[2]}) {
            said += "\n" + opened(store, [](file&) {});
        }
        return said;
    }

    kestrum::test::temp_directory directory;
    const std::vector<std::string> stores = {(directory.path() / "a").string(), (directory.path() / "b").string(),
                                             (directory.path() / "c").string()};
    std::ostringstream messages;
    kestrum::logger log;
};

TEST_F(store_thread_failure, each_thread_start_that_fails_is_reported_and_the_process_ends_normally) {
    const std::string counted = watched("counting the thread starts", [&] {
        const long before = kestrum::test::thread_starts();
        const std::string said = sequence();
        return std::to_string(kestrum::test::thread_starts() - before) + "\n" + said;
    });
    std::istringstream count_lines(counted);
    long starts = 0;
    count_lines >> starts;
    ASSERT_GT(starts, 0) << counted;
    ASSERT_EQ(counted.substr(counted.find('\n') + 1), "done\ndone\ndone");
    for (long failing = 0; failing < starts; ++failing) {
        SCOPED_TRACE("thread start " + std::to_string(failing + 1) + " of " + std::to_string(starts) + " fails");
        const std::string said = watched("the sequence", [&] {
            thread_start_fails = true;
            kestrum::test::fail_thread_start(failing);
            return sequence();
        });
        std::istringstream lines(said);
        int steps = 0;
        for (std::string line; std::getline(lines, line); ++steps) {
            EXPECT_TRUE(line == "done" || line.find(no_thread) != std::string::npos) << line;
        }
        EXPECT_EQ(steps, 3) << said;
        EXPECT_NE(said.find(no_thread), std::string::npos) << said;
    }
}

} // namespace
