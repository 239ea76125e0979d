// Memory that runs out inside one of RocksDB's own calls of a store, writable or read-only, stops
// it: the public call that met it and every later edit, read, step, close and call of its database
// throw the reason, saying that the last edit may have been written, and nothing waits on RocksDB,
// not the destructor nor the end of the process. A new process finds the edit whole or absent, as
// it was told; a new open in the same process is told that the store stopped. A thread cancelled
// inside a RocksDB call ends outside it. Every case runs in a child process that ends as a program
// does, under a watchdog, so that a hang fails instead of hanging; the parent never starts RocksDB,
// whose threads a child would not have.

#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/snapshot.h>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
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

// A Name long enough that RocksDB allocates its table block, or its place in the write buffer, on
// its own, and larger than any buffer it reads ahead with.
constexpr std::size_t long_name = std::size_t{300} << 10;
constexpr std::size_t any_size = 0;

const std::string stopped =
    "The store stopped after memory ran out: its last edit may have been written; only a new process can open it "
    "again";

const kestrum::declaration* point_type(file& f) { return f.schema()->declaration_by_name("IfcCartesianPoint"); }

std::string wall_name(file& f) {
    const std::string name = f.instance_by_id(wall_store::wall).get_attribute_value(wall_store::name);
    return name;
}

std::string summary_of(int instances, std::size_t name) {
    return std::to_string(instances) + " instances, a Name of " + std::to_string(name) + " bytes";
}

// What the cases change: how many instances the model holds, and the wall's Name.
std::string summary(file& f) {
    int instances = 0;
    for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
        ++instances;
    }
    try {
        return summary_of(instances, wall_name(f).size());
    } catch (const kestrum::exception&) {
        return std::to_string(instances) + " instances, no wall";
    }
}

using kestrum::test::outcome;

const std::string made = summary_of(5, long_name);

// The logged refusal of an open, from "Cannot open the store at" to its line's end, or all that was logged.
std::string refusal(const std::string& logged) {
    const std::size_t at = logged.find("Cannot open the store at ");
    return at == std::string::npos ? logged : logged.substr(at, logged.find('\n', at) + 1 - at);
}

// The walk of the iterator's row, taken before its allocations may fail.
std::optional<file::id_view_type::iterator> walk;

struct failing_call {
    const char* name;
    // The RocksDB allocation that fails: the next one of at least this size.
    std::size_t bytes;
    std::function<void(file&)> before;
    std::function<void(file&)> call;
    // The summary of the store without the call's edit, and with it (the same for a read).
    std::string kept;
    std::string written;
    // A point read that throws on a writable store leaves RocksDB's record of the reading thread
    // marked in use, which RocksDB's own check rejects when the thread ends (the main thread: when
    // the process ends). A read-only store keeps no such record.
    bool thread_ends_cleanly = true;
};

const failing_call writable_calls[] = {
    {"a create", any_size, [](file&) {}, [](file& f) { f.create(point_type(f)); }, made, summary_of(6, long_name)},
    // The Name it replaces is read whole; the new one, twice as long, fails where it is written.
    {"a setter's write", 2 * long_name, [](file&) {},
     [](file& f) {
         f.instance_by_id(wall_store::wall).set_attribute_value(wall_store::name, std::string(2 * long_name, 'm'));
     },
     made, summary_of(5, 2 * long_name)},
    // The wall loaded and an edit begun before (by a setter of its Description), RocksDB's first
    // allocation in the setter is the point read of the Name it replaces: nothing is written.
    {"a setter's read of the old value", any_size,
     [](file& f) { f.instance_by_id(wall_store::wall).set_attribute_value(wall_store::description, "d"); },
     [](file& f) { f.instance_by_id(wall_store::wall).set_attribute_value(wall_store::name, std::string("m")); },
     made, made, false},
    {"a removal", any_size, [](file&) {}, [](file& f) { f.remove_entity(f.instance_by_id(wall_store::wall)); }, made,
     "4 instances, no wall", false},
    {"a read", any_size, [](file&) {}, [](file& f) { wall_name(f); }, made, made, false},
    {"a walk's beginning", any_size, [](file&) {}, [](file& f) { walk.emplace(f.id_view.begin()); }, made, made},
    {"an iterator's step", any_size, [](file& f) { walk.emplace(f.id_view.begin()); },
     [](file& f) {
         for (; !(*walk == f.id_view.end()); ++*walk) {
         }
     },
     made, made},
};

// The reads of the table, on a store opened read-only.
const failing_call read_only_calls[] = {writable_calls[4], writable_calls[5], writable_calls[6]};
const failing_call& stepping = writable_calls[6];

struct later_use {
    const char* name;
    std::function<void(std::unique_ptr<file>&)> use;
};

const later_use later_uses[] = {
    {"an edit", [](std::unique_ptr<file>& f) { f->create(point_type(*f)); }},
    {"a read", [](std::unique_ptr<file>& f) { f->instance_by_id(1).get_attribute_value(0); }},
    {"close()", [](std::unique_ptr<file>& f) { std::get<kestrum::impl::rocks_db_file_storage>(f->storage).close(); }},
    {"the destructor", [](std::unique_ptr<file>& f) { f.reset(); }},
};
const later_use& destruction = later_uses[3];

const later_use step_again = {"the walk stepped again", [](std::unique_ptr<file>&) { ++*walk; }};

class store_memory_failure : public ::testing::Test {
protected:
    void SetUp() override {
        log.set_output(nullptr, &messages);
        const std::string summary_made = watched("making the store", [&] {
            std::unique_ptr<file> f = wall_store::open(original, log);
            f->instance_by_id(wall_store::wall).set_attribute_value(wall_store::name, std::string(long_name, 'n'));
            return summary(*f);
        });
        ASSERT_EQ(summary_made, made);
    }

    // `step` in a child process, which ends as a program does when `ending_normally`, failing the
    // test program where it hangs.
    static std::string watched(const std::string& what, const std::function<std::string()>& step,
                               bool ending_normally = true) {
        const kestrum::test::hang_watch watch(what);
        return kestrum::test::in_child(step, ending_normally);
    }

    // Runs the case in a child on a copy of the store: what the call threw and what the later use
    // threw, a line each; then the summary a new process reads.
    std::string run(const failing_call& c, const later_use& later, bool read_only, std::string& reopened) {
        fresh_copy();
        const std::string said = watched(c.name, [&] {
            walk.reset();
            auto f = std::make_unique<file>(copy, kestrum::filetype::rocksdb, read_only, log);
            c.before(*f);
            kestrum::test::fail_next_allocation_in("librocksdb", c.bytes);
            std::string lines = outcome([&] { c.call(*f); }) + "\n";
            if (kestrum::test::allocation_in_library_pending()) {
                kestrum::test::fail_next_allocation_in(nullptr, 0);
                return lines + "no allocation of RocksDB failed";
            }
            return lines + outcome([&] { later.use(f); });
        }, c.thread_ends_cleanly || read_only);
        reopened = watched("reopening", [&] {
            file f(copy, kestrum::filetype::rocksdb, false, log);
            return f.status == 0 ? summary(f) : "status " + std::to_string(f.status);
        });
        return said;
    }

    void fresh_copy() const {
        fs::remove_all(copy);
        fs::copy(original, copy, fs::copy_options::recursive);
    }

    // The lines of a case: what the call threw, then what the later use threw.
    std::pair<std::string, std::string> lines_of(const failing_call& c, const later_use& later, bool read_only,
                                                 std::string& reopened) {
        std::istringstream lines(run(c, later, read_only, reopened));
        std::string thrown, then;
        std::getline(lines, thrown);
        std::getline(lines, then);
        return {thrown, then};
    }

    kestrum::test::temp_directory directory;
    const std::string original = (directory.path() / "store").string();
    const std::string copy = (directory.path() / "copy").string();
    std::ostringstream messages;
    kestrum::logger log;
};

TEST_F(store_memory_failure, a_store_stops_and_a_new_process_finds_the_edit_whole_or_absent) {
    for (const bool read_only : {false, true}) {
        for (const failing_call& c : read_only ? std::span<const failing_call>(read_only_calls)
                                                     : std::span<const failing_call>(writable_calls)) {
            for (const later_use& later : later_uses) {
                SCOPED_TRACE(std::string(read_only ? "read-only, " : "writable, ") + c.name + ", then " + later.name);
                std::string reopened;
                const auto [thrown, then] = lines_of(c, later, read_only, reopened);
                EXPECT_EQ(thrown, stopped);
                EXPECT_EQ(then, &later == &destruction ? "done" : stopped);
                EXPECT_TRUE(reopened == c.kept || reopened == c.written) << reopened;
            }
        }
    }
}

// The step that failed may have left RocksDB's iterator anywhere: it is never stepped again.
TEST_F(store_memory_failure, a_walk_whose_step_failed_refuses_the_next_step) {
    for (const bool read_only : {false, true}) {
        SCOPED_TRACE(read_only ? "read-only" : "writable");
        std::string reopened;
        const auto [thrown, then] = lines_of(stepping, step_again, read_only, reopened);
        EXPECT_EQ(thrown, stopped);
        EXPECT_EQ(then, stopped);
        EXPECT_EQ(reopened, made);
    }
}

// The stopped store keeps its lock to the process's end, and its open says so in its own words.
TEST_F(store_memory_failure, an_open_in_the_same_process_says_the_store_stopped) {
    const later_use reopening = {"an open in the same process", [&](std::unique_ptr<file>&) {
                                     std::ostringstream said;
                                     kestrum::logger quiet;
                                     quiet.set_output(nullptr, &said);
                                     const file again(copy, kestrum::filetype::rocksdb, false, quiet);
                                     throw std::runtime_error(said.str());
                                 }};
    std::string reopened;
    const auto [thrown, then] = lines_of(writable_calls[0], reopening, false, reopened);
    EXPECT_EQ(thrown, stopped);
    EXPECT_NE(then.find("Cannot open the store at " + copy +
                        ": it stopped earlier in this process, and only a new process can open it again"),
              std::string::npos)
        << then;
}

// The stopped store is known by its folder, however an open names it: RocksDB, which knows its lock by
// the path's spelling, would open the folder a second time under another one.
TEST_F(store_memory_failure, an_open_by_any_spelling_says_the_store_stopped) {
    fresh_copy();
    fs::create_directory_symlink(copy, directory.path() / "link");
    const std::string spellings[] = {
        copy,
        copy + "/./",
        (directory.path() / "." / "copy" / "").string(),
        (directory.path() / "link").string(),
        (directory.path() / "link" / "").string(),
        "copy",
        "../" + directory.path().filename().string() + "/copy",
    };
    const std::string said = watched("opens of a stopped store", [&] {
        auto f = std::make_unique<file>(copy, kestrum::filetype::rocksdb, false, log);
        kestrum::test::fail_next_allocation_in("librocksdb", any_size);
        std::string lines = outcome([&] { writable_calls[0].call(*f); }) + "\n";
        if (::chdir(directory.path().c_str()) != 0) {
            return std::string("no current folder");
        }
        for (const std::string& spelling : spellings) {
            std::ostringstream messages;
            kestrum::logger quiet;
            quiet.set_output(nullptr, &messages);
            const file again(spelling, kestrum::filetype::rocksdb, false, quiet);
            lines += refusal(messages.str());
        }
        // Nor is a store made in place there while the stopped one may still work in it.
        for (const fs::directory_entry& entry : fs::directory_iterator(copy)) {
            fs::remove(entry.path());
        }
        return lines + outcome([&] {
                   const file made(f->schema(), kestrum::filetype::rocksdb, spellings[1], log,
                                   kestrum::store_creation::in_place);
               }) + "\n";
    });
    const std::string reason = ": it stopped earlier in this process, and only a new process can open it again\n";
    std::string expected = stopped + "\n";
    for (const std::string& spelling : spellings) {
        expected += "Cannot open the store at " + spelling + reason;
    }
    EXPECT_EQ(said, expected + "Cannot create a store at " + spellings[1] + reason);
}

// A read-only store that stopped holds no lock: a writable open refused because another process holds
// the store's lock says so, and does not blame the stop.
TEST_F(store_memory_failure, a_stopped_read_only_store_is_not_blamed_for_another_process_s_lock) {
    fresh_copy();
    // This process holds the lock as a writer would; the child, a process of its own, does not.
    const int lock_file = ::open((copy + "/LOCK").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(lock_file, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(lock_file, F_SETLK, &lock), 0);
    const std::string said = watched("a writable open beside a stopped read-only store", [&] {
        auto f = std::make_unique<file>(copy, kestrum::filetype::rocksdb, true, log);
        kestrum::test::fail_next_allocation_in("librocksdb", any_size);
        std::string lines = outcome([&] { wall_name(*f); }) + "\n";
        std::ostringstream messages;
        kestrum::logger quiet;
        quiet.set_output(nullptr, &messages);
        const file again(copy, kestrum::filetype::rocksdb, false, quiet);
        return lines + refusal(messages.str());
    });
    ::close(lock_file);
    EXPECT_EQ(said.rfind(stopped + "\nCannot open the store at " + copy + ": IO error: ", 0), 0u) << said;
    EXPECT_NE(said.find("LOCK"), std::string::npos) << said;
    EXPECT_EQ(said.find("stopped earlier"), std::string::npos) << said;
}

// RocksDB counts nothing while it writes a batch; the thread's own setting comes back even when the
// write throws.
TEST_F(store_memory_failure, a_failed_write_puts_the_thread_s_perf_level_back) {
    const std::string said = watched("a failed write", [&] {
        fresh_copy();
        file f(copy, kestrum::filetype::rocksdb, false, log);
        rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
        // The setter's write, as in the table above.
        kestrum::test::fail_next_allocation_in("librocksdb", 2 * long_name);
        const std::string thrown = outcome([&] { writable_calls[1].call(f); });
        return thrown + "\n" + (rocksdb::GetPerfLevel() == rocksdb::PerfLevel::kEnableCount ? "put back" : "changed");
    });
    EXPECT_EQ(said, stopped + "\nput back");
}

// A cancellation that arrives within a point read, at a cancellation point inside RocksDB's own code
// (one of its allocations), is held off there: it takes effect outside RocksDB, at the start of the
// store's next call or at the thread's own next cancellation point. The process goes on and ends as a
// program does.
TEST_F(store_memory_failure, a_reader_cancelled_in_a_point_read_ends_outside_rocksdb) {
    const std::string said = watched("a cancelled reader", [&] {
        std::unique_ptr<file> f = std::make_unique<file>(original, kestrum::filetype::rocksdb, false, log);
        std::string ended = "cancelled";
        std::thread reader([&] {
            kestrum::test::cancel_at_next_allocation_in("librocksdb");
            outcome([&] { wall_name(*f); });
            ::pthread_testcancel();
            ended = "not cancelled";
        });
        reader.join();
        return ended + " after " + std::to_string(kestrum::test::library_cancellation_points_reached()) +
               " cancellation point in RocksDB\n" + summary(*f);
    });
    EXPECT_EQ(said, "cancelled after 1 cancellation point in RocksDB\n" + made);
}

// Letting go of a walk deletes RocksDB's iterator with the thread's cancellation held off: a
// cancellation that arrives within that deletion (at a release of RocksDB's memory, there) takes
// effect after it, at the thread's next cancellation point, never inside a destructor.
TEST_F(store_memory_failure, a_walk_let_go_while_cancelled_ends_outside_rocksdb) {
    const std::string said = watched("a walk let go", [&] {
        std::unique_ptr<file> f = std::make_unique<file>(original, kestrum::filetype::rocksdb, false, log);
        walk.emplace(f->id_view.begin());
        std::string ended = "cancelled";
        std::thread walker([&] {
            kestrum::test::cancel_at_next_allocation_in("librocksdb", true);
            walk.reset();
            ::pthread_testcancel();
            ended = "not cancelled";
        });
        walker.join();
        return ended + " after " + std::to_string(kestrum::test::library_cancellation_points_reached()) +
               " cancellation point in RocksDB\n" + summary(*f);
    });
    EXPECT_EQ(said, "cancelled after 1 cancellation point in RocksDB\n" + made);
}
} // namespace
