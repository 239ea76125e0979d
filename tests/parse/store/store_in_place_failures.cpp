// A new store, made in place in a folder the process holds open or made beside a path and moved onto
// it, whichever of the allocations of its making fails (in place, those after the store is filled:
// the storage that takes it, the header it is given, and with them anything that would open it
// again; beside, every one): the making gives a whole, open store, or throws "Cannot create a store
// at <path>" and leaves the file system as it was, the folder made in empty, the path beside which
// the store was made as before and nothing beside it. Each run is a child process under a watchdog,
// which ends at once: RocksDB leaks what it allocated in a call that ran out of memory, which a check
// for leaks at the end would take for the library's. The parent never starts RocksDB, whose threads
// a child would not have.

#include <csignal>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "parse/model_fixture.h"
#include "support/failing_allocations.h"
#include "support/in_child.h"
#include "support/temp_directory.h"
#include "support/watchdog.h"

namespace {

namespace fs = std::filesystem;

// The allocations, counted back from the last one of the making in place, that fail in turn.
constexpr long last_allocations = 150;
// Of the making beside, this many allocations spread over the whole making fail in turn, and each of
// the last ones after them.
constexpr long spread_allocations = 50;
constexpr long last_beside_allocations = 100;

using kestrum::test::ended_by_abort;

class store_in_place_failure : public ::testing::Test {
protected:
    // The schema, loaded here, is what every child starts with; the store the children warm up
    // with is made once, in a child of its own.
    static void SetUpTestSuite() {
        editing_test::test_schema();
        warm_ = new kestrum::test::temp_directory;
        const std::string made = kestrum::test::in_child([] {
            std::ostringstream messages;
            kestrum::logger log;
            log.set_output(nullptr, &messages);
            const kestrum::file made(&editing_test::test_schema(), kestrum::filetype::rocksdb, warm_store(), log);
            return std::string("made");
        });
        ASSERT_EQ(made, "made");
    }
    static void TearDownTestSuite() {
        delete warm_;
        warm_ = nullptr;
    }

    store_in_place_failure() {
        fs::create_directory(folder);
        held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~store_in_place_failure() override { ::close(held); }

    static std::string warm_store() { return (warm_->path() / "warm").string(); }

    // In a child: the allocations the making at `path` makes, or, with the one after `passing`
    // failing, what it left: "whole" for a store that took an edit, closed and opened again with it,
    // or what was thrown and what `folder` then holds.
    std::string made(long passing, const std::string& path, kestrum::store_creation creation) {
        return made_failing([&] { kestrum::test::fail_allocation_on_this_thread(passing); }, passing < 0, path,
                            creation);
    }

    // The same, the allocation that fails being the one after `passing` of those that the code of
    // `library` makes within `function` (its exported name); "not reached" when the making made no
    // more of them.
    std::string made_within(const char* library, const char* function, long passing, const std::string& path,
                            kestrum::store_creation creation) {
        return made_failing([&] { kestrum::test::fail_next_allocation_in(library, 0, function, passing); }, false,
                            path, creation);
    }

    // In a child: with `fail` arming the allocation that fails, what the making at `path` left, or
    // when `counting` the allocations it makes.
    std::string made_failing(const std::function<void()>& fail, bool counting, const std::string& path,
                             kestrum::store_creation creation) {
        const kestrum::test::hang_watch watch("making a store");
        return kestrum::test::in_child(
            [&] {
                std::ostringstream messages;
                kestrum::logger log;
                log.set_output(nullptr, &messages);
                const kestrum::schema_definition* const schema = &editing_test::test_schema();
                warm_up(log);
                const long before = kestrum::test::allocations_on_this_thread();
                try {
                    fail();
                    kestrum::file store(schema, kestrum::filetype::rocksdb, path, log, creation);
                    kestrum::test::fail_allocation_on_this_thread(-1);
                    if (counting) {
                        return std::to_string(kestrum::test::allocations_on_this_thread() - before);
                    }
                    if (kestrum::test::allocation_in_library_pending()) {
                        kestrum::test::fail_next_allocation_in(nullptr, 0);
                        return std::string("not reached");
                    }
                    store.create(store.schema()->declaration_by_name("IfcWall"), 7);
                    std::get<kestrum::impl::rocks_db_file_storage>(store.storage).close();
                    kestrum::file opened(path, kestrum::filetype::rocksdb, true, log);
                    return opened.instance_by_id(7).declaration()->name() == "IfcWall" ? std::string("whole")
                                                                                       : messages.str();
                } catch (const std::exception& e) {
                    kestrum::test::fail_allocation_on_this_thread(-1);
                    kestrum::test::fail_next_allocation_in(nullptr, 0);
                    return std::string(e.what()) + " | " + held_entries();
                }
            });
    }

    // Opens a store elsewhere first, and edits it: what the first store of a process starts once
    // (RocksDB's threads, which end the process where memory runs out as they start) is no part of
    // the making.
    static void warm_up(kestrum::logger& log) {
        kestrum::file opened(warm_store(), kestrum::filetype::rocksdb, false, log);
        opened.create(opened.schema()->declaration_by_name("IfcWall"));
    }

    // The entries under `folder`, or "empty".
    std::string held_entries() const {
        std::string names;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
            names += (names.empty() ? "" : ", ") + fs::relative(entry.path(), folder).string();
        }
        return names.empty() ? "empty" : names;
    }

    // The entries at the top of `folder` but the hidden folders of makings beside, or "empty".
    std::string held_entries_but_hidden() const {
        std::string names;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().find(".kestrum-creating-") == std::string::npos) {
                names += (names.empty() ? "" : ", ") + entry.path().filename().string();
            }
        }
        return names.empty() ? "empty" : names;
    }

    void empty_the_folder() const {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            fs::remove_all(entry.path());
        }
    }

    static kestrum::test::temp_directory* warm_;
    kestrum::test::temp_directory directory;
    const fs::path folder = directory.path() / "held";
    int held = -1;
};

kestrum::test::temp_directory* store_in_place_failure::warm_ = nullptr;

TEST_F(store_in_place_failure, the_making_gives_a_whole_store_or_leaves_the_folder_empty) {
    ASSERT_GE(held, 0);
    const std::string path = "/proc/self/fd/" + std::to_string(held);
    constexpr auto in_place = kestrum::store_creation::in_place;
    const std::string counted = made(-1, path, in_place);
    const long allocations = std::stol(counted);
    ASSERT_GT(allocations, last_allocations) << counted;
    for (long passing = allocations - last_allocations; passing < allocations; ++passing) {
        SCOPED_TRACE("allocation " + std::to_string(passing + 1) + " of " + std::to_string(allocations) + " fails");
        empty_the_folder();
        const std::string said = made(passing, path, in_place);
        EXPECT_TRUE(said == "whole" ||
                    (said.starts_with("Cannot create a store at " + path + ": ") && said.ends_with(" | empty")))
            << said;
    }
}

// Beside a missing path, and beside an empty directory, which a failure leaves as it was. RocksDB ends
// the process where memory runs out in the clean-up of an open that gives up, which leaves what a kill
// leaves: the path as it was or holding the whole store, and perhaps the hidden folder of the making.
// Each in a suite of its own, so that the two run side by side.
class store_beside_failure : public store_in_place_failure {
protected:
    void made_beside(bool directory_there) {
        const std::string path = (folder / "store").string();
        const std::string before = directory_there ? "store" : "empty";
        const auto make_anew = [&] {
            empty_the_folder();
            if (directory_there) {
                fs::create_directory(path);
            }
        };
        make_anew();
        const std::string counted = made(-1, path, kestrum::store_creation::beside);
        const long allocations = std::stol(counted);
        ASSERT_GT(allocations, spread_allocations + last_beside_allocations) << counted;
        const long step = allocations / spread_allocations;
        for (long passing = 0; passing < allocations; ++passing) {
            if (passing % step != 0 && passing < allocations - last_beside_allocations) {
                continue;
            }
            SCOPED_TRACE("allocation " + std::to_string(passing + 1) + " of " + std::to_string(allocations) +
                         " fails");
            make_anew();
            const std::string said = made(passing, path, kestrum::store_creation::beside);
            if (ended_by_abort(said)) {
                const std::string left = held_entries_but_hidden();
                EXPECT_TRUE(left == before || left == "store") << said << " | " << left;
                continue;
            }
            EXPECT_TRUE(said == "whole" ||
                        (said.starts_with("Cannot create a store at " + path + ": ") && said.ends_with(" | " + before)))
                << said;
        }
    }
};

class store_beside_missing_path_failure : public store_beside_failure {};
class store_beside_empty_directory_failure : public store_beside_failure {};

TEST_F(store_beside_missing_path_failure, the_making_beside_gives_a_whole_store_or_leaves_the_path_missing) {
    made_beside(false);
}

TEST_F(store_beside_empty_directory_failure, the_making_beside_gives_a_whole_store_or_leaves_the_directory_empty) {
    made_beside(true);
}

// The batches of a new store, its schema's and its header's: memory that runs out as RocksDB fills
// one would meet the savepoint each of RocksDB's batch steps keeps, which ends the process as the
// exception passes it. Every allocation made as a batch is made or filled fails in turn: the making
// gives a whole store or fails with its message, and leaves the path as it was. The allocations are
// made by whatever code, this program's own copy of the string's growth among them: no library is
// named.
TEST_F(store_in_place_failure, memory_that_runs_out_as_a_batch_is_made_or_filled_fails_the_making) {
    ASSERT_GE(held, 0);
    const struct {
        const char* function;
        // Whether the making allocates there at all.
        bool allocates;
    } within[] = {
        // Where RocksDB puts a record into a batch: never, the batch having its room already.
        {"_ZN7rocksdb18WriteBatchInternal3PutEPNS_10WriteBatchEjRKNS_5SliceES5_", false},
        // Where a batch is made with the room it is given.
        {"_ZN7rocksdb10WriteBatchC2Emmmm", true},
    };
    const struct {
        std::string path;
        kestrum::store_creation creation;
    } makings[] = {
        {"/proc/self/fd/" + std::to_string(held), kestrum::store_creation::in_place},
        {(folder / "store").string(), kestrum::store_creation::beside},
    };
    for (const auto& making : makings) {
        for (const auto& w : within) {
            long passing = 0;
            for (;; ++passing) {
                SCOPED_TRACE(making.path + ", allocation " + std::to_string(passing + 1) + " within " + w.function);
                empty_the_folder();
                const std::string said = made_within("", w.function, passing, making.path, making.creation);
                if (said == "not reached") {
                    break;
                }
                EXPECT_TRUE(said == "whole" || (said.starts_with("Cannot create a store at " + making.path + ": ") &&
                                                said.ends_with(" | empty")))
                    << said;
            }
            EXPECT_EQ(passing > 0, w.allocates) << passing << " allocations within " << w.function;
        }
    }
}

} // namespace
