// An edit whose commit failed is undone once, by the commit itself: the store goes on as before
// it, and every later edit is still one batch, written whole or not at all. A commit fails where
// memory runs out as its batch is made, and where a cancellation asked for before a call without
// an entry of its own (the storage's `edit()`, on a thread of a model other threads share) acts at
// the commit's write. An edit ended that was never begun stops the store instead of letting later
// edits be written in pieces. Each case runs in a child process on a copy of a store the suite
// makes once; the parent never starts RocksDB, whose threads a child would not have.

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "parse/model_fixture.h"
#include "parse/store/cancelled_commit.h"
#include "parse/store/model_probes.h"
#include "parse/store/wal_batches.h"
#include "parse/store/wall_store.h"
#include "support/failing_allocations.h"
#include "support/in_child.h"
#include "support/store_records.h"
#include "support/temp_directory.h"
#include "support/watchdog.h"

namespace {

namespace fs = std::filesystem;
namespace wall_store = kestrum::test::wall_store;

using kestrum::file;

kestrum::impl::rocks_db_file_storage& storage_of(file& f) {
    return std::get<kestrum::impl::rocks_db_file_storage>(f.storage);
}

void create_point(file& f) { f.create(f.schema()->declaration_by_name("IfcCartesianPoint")); }

using kestrum::test::outcome;

struct failed_commit {
    const char* name;
    // Makes an edit of `f` whose commit fails, and says what became of it.
    std::function<std::string(file& f)> fail;
    std::string said;
};

const failed_commit failed_commits[] = {
    {"memory that runs out as the commit's batch is made",
     [](file& f) {
         kestrum::test::fail_next_allocation_in("", 0, "_ZN7rocksdb10WriteBatchC2Emmmm");
         const std::string thrown = outcome([&] { create_point(f); });
         if (kestrum::test::allocation_in_library_pending()) {
             kestrum::test::fail_next_allocation_in(nullptr, 0);
             return std::string("no allocation failed");
         }
         return thrown;
     },
     "std::bad_alloc"},
    {"an edit cancelled at its commit on a thread of a shared model", kestrum::test::cancel_an_edit_at_its_commit,
     "cancelled"},
};

struct later_edit {
    const char* name;
    // Edits `f`, whose store is at `path`, and says what it left on disk: whether it was refused and
    // left the store unchanged, or how many batches it wrote.
    std::function<std::string(file& f, const std::string& path)> edit;
    std::string left;
};

// The batches `edit` writes to the store at `path`.
std::string batches_of(const std::string& path, const std::function<void()>& edit) {
    const rocksdb::SequenceNumber before = kestrum::test::latest_sequence(path);
    const std::string thrown = outcome(edit);
    const std::size_t written = kestrum::test::batches_written_since(path, before);
    return (thrown == "done" ? "" : thrown + ", ") + std::to_string(written) + (written == 1 ? " batch" : " batches");
}

// Whether `edit`, which throws, leaves the store at `path` as it was.
std::string left_by(const std::string& path, const std::function<void()>& edit) {
    const std::string before = kestrum::test::store_contents(path);
    const std::string thrown = outcome(edit);
    return (thrown == "done" ? "not refused" : "refused") +
           std::string(kestrum::test::store_contents(path) == before ? ", unchanged" : ", changed");
}

const later_edit later_edits[] = {
    // The wall's references are copied first; its own id is taken.
    {"an add_entity refused as a whole",
     [](file& f, const std::string& path) {
         editing_test::model source(wall_store::data);
         return left_by(path, [&] { f.add_entity(source.f->instance_by_id(wall_store::wall), wall_store::wall); });
     },
     "refused, unchanged"},
    {"an edit that throws",
     [](file& f, const std::string& path) {
         return left_by(path, [&] {
             storage_of(f).edit([&] {
                 create_point(f);
                 throw std::runtime_error("given up");
             });
         });
     },
     "refused, unchanged"},
    // The wall is referred to by #5 and refers to its placement.
    {"a removal",
     [](file& f, const std::string& path) {
         return batches_of(path, [&] { f.remove_entity(f.instance_by_id(wall_store::wall)); });
     },
     "1 batch"},
    // Five instances copied: one batch is whole or absent whenever the process is killed.
    {"an add_entity",
     [](file& f, const std::string& path) {
         editing_test::model source(wall_store::data);
         return batches_of(path, [&] { f.add_entity(source.f->instance_by_id(5)); });
     },
     "1 batch"},
};

class store_failed_commit : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixture_ = new kestrum::test::temp_directory;
        const std::string made = watched("making the store", [] { return wall_store::made_quietly(original()); });
        ASSERT_EQ(made, "5 instances");
    }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }

    static std::string original() { return (fixture_->path() / "store").string(); }

    static std::string watched(const std::string& what, const std::function<std::string()>& step) {
        const kestrum::test::hang_watch watch(what);
        return kestrum::test::in_child(step);
    }

    // A child's model of a fresh copy of the store.
    std::unique_ptr<file> open_copy() {
        fs::remove_all(copy);
        fs::copy(original(), copy, fs::copy_options::recursive);
        log.set_output(nullptr, &messages);
        return std::make_unique<file>(copy, kestrum::filetype::rocksdb, false, log);
    }

    static kestrum::test::temp_directory* fixture_;
    kestrum::test::temp_directory directory;
    const std::string copy = (directory.path() / "copy").string();
    std::ostringstream messages;
    kestrum::logger log;
};

kestrum::test::temp_directory* store_failed_commit::fixture_ = nullptr;

TEST_F(store_failed_commit, is_undone_once_and_later_edits_stay_whole) {
    for (const failed_commit& failed : failed_commits) {
        for (const later_edit& later : later_edits) {
            SCOPED_TRACE(std::string(failed.name) + ", then " + later.name);
            const std::string said = watched(later.name, [&] {
                std::unique_ptr<file> f = open_copy();
                const std::string failure = failed.fail(*f);
                return failure + "\n" + later.edit(*f, copy);
            });
            EXPECT_EQ(said, failed.said + "\n" + later.left);
        }
    }
}

// Ending an edit that was never begun is an internal error: the store stops, and every later edit
// and read is refused, so that no edit is ever written in pieces.
TEST_F(store_failed_commit, an_edit_ended_that_was_never_begun_stops_the_store) {
    const std::string stopped = "The store stopped after an internal error: an edit ended that was never begun: its "
                                "last edit may have been written; only a new process can open it again";
    const struct {
        const char* name;
        std::function<std::string(kestrum::impl::rocks_db_file_storage&)> end;
    } ends[] = {
        {"an abandon", [](kestrum::impl::rocks_db_file_storage& s) { return outcome([&] { s.abandon_edit(); }); }},
        {"a commit", [](kestrum::impl::rocks_db_file_storage& s) { return outcome([&] { s.commit_edit(); }); }},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        const std::string said = watched(end.name, [&] {
            std::unique_ptr<file> f = open_copy();
            std::string lines = end.end(storage_of(*f)) + "\n";
            lines += outcome([&] { create_point(*f); }) + "\n";
            return lines + outcome([&] { f->instance_by_id(wall_store::wall); });
        });
        EXPECT_EQ(said, std::string(&end == &ends[0] ? "done" : stopped) + "\n" + stopped + "\n" + stopped);
    }
}

} // namespace
