// A model that holds an open store, opened again (`initialize`) from a text or another store while
// memory runs out: whichever allocation fails, the model is the one opened, or none, and its status
// says which. Status 0 shows every instance and writes; a failed open leaves no storage and a
// status that is not 0, whatever reaches the caller. Each run is a child process; the parent never
// starts RocksDB, whose threads a child would not have.

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "parse/model_fixture.h"
#include "parse/store/model_probes.h"
#include "parse/store/wall_store.h"
#include "support/failing_allocations.h"
#include "support/in_child.h"
#include "support/temp_directory.h"
#include "support/watchdog.h"

namespace {

namespace fs = std::filesystem;
namespace wall_store = kestrum::test::wall_store;

using kestrum::file;
using kestrum::test::count_instances;

// The allocations of an open, spread over all of it, that fail in turn.
constexpr long failing_allocations = 12;

// What the model is after the open: its status, and with status 0 its instances and whether it
// writes; otherwise whether it holds a storage still.
std::string state_of(file& f) {
    if (f.status != 0) {
        return "failed, " + std::string(std::holds_alternative<std::monostate>(f.storage) ? "no storage" : "a storage");
    }
    std::string said = std::to_string(count_instances(f)) + " instances";
    try {
        std::ostringstream text;
        text << f;
        return said + ", written";
    } catch (const std::exception& e) {
        return said + ", not written: " + e.what();
    }
}

class store_reopen_failure : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string made = in_child("making the stores", [&] {
            const std::string said = wall_store::made_quietly(held);
            fs::copy(held, other, fs::copy_options::recursive);
            return said;
        });
        ASSERT_EQ(made, "5 instances");
        directory.write("model.ifc", editing_test::step_text(wall_store::data));
    }

    static std::string in_child(const std::string& what, const std::function<std::string()>& step) {
        const kestrum::test::hang_watch watch(what);
        return kestrum::test::in_child(step);
    }

    // In a child: the model of the store `held`, opened again from `target` with the allocation
    // after `passing` failing; with a negative `passing`, the count of the open's allocations.
    std::string reopened(const std::string& target, long passing) {
        return in_child("opening again", [&] {
            std::ostringstream messages;
            kestrum::logger log;
            log.set_output(nullptr, &messages);
            file f(held, kestrum::filetype::rocksdb, false, log);
            count_instances(f);
            const long before = kestrum::test::allocations_on_this_thread();
            std::string thrown;
            try {
                kestrum::test::fail_allocation_on_this_thread(passing);
                f.initialize(target, kestrum::filetype::guess, false);
            } catch (const std::exception& e) {
                thrown = std::string("threw ") + e.what() + ", ";
            }
            kestrum::test::fail_allocation_on_this_thread(-1);
            if (passing < 0) {
                return std::to_string(kestrum::test::allocations_on_this_thread() - before);
            }
            return thrown + state_of(f);
        });
    }

    kestrum::test::temp_directory directory;
    const std::string held = (directory.path() / "held").string();
    const std::string other = (directory.path() / "other").string();
};

TEST_F(store_reopen_failure, gives_the_model_opened_or_none_and_a_status_that_says_which) {
    const std::string opened = "5 instances, written";
    for (const std::string& target : {(directory.path() / "model.ifc").string(), other}) {
        SCOPED_TRACE(target);
        const std::string counted = reopened(target, -1);
        const long allocations = std::stol(counted);
        ASSERT_GT(allocations, failing_allocations) << counted;
        for (long passing = 0; passing < allocations; passing += allocations / failing_allocations) {
            SCOPED_TRACE("allocation " + std::to_string(passing + 1) + " of " + std::to_string(allocations) +
                         " fails");
            const std::string said = reopened(target, passing);
            // Memory failing in RocksDB's clean-up as the store held before is closed ends the process.
            EXPECT_TRUE(said.ends_with(opened) || said.ends_with("failed, no storage") ||
                        kestrum::test::ended_by_abort(said))
                << said;
        }
    }
}

} // namespace
