// A store's work under a limit on the user's threads (RLIMIT_NPROC) or on the process's memory
// (RLIMIT_AS), each run in a child process of an ordinary user: a thread that cannot start is
// reported, by an open as status 1 with the reason and by a creation as kestrum::exception, and
// the process goes on to end normally. A read that has fewer threads than it asked for reads on
// those it has.

#include "../../../programs/store_conversion.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "parse/model_fixture.h"
#include "parse/reading_threads.h"
#include "support/in_child.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using kestrum::test::in_child;

const std::string no_thread = "Cannot start the store's background threads: Resource temporarily unavailable";

// RLIMIT_NPROC counts every process of the child's user: a privileged test runs its steps as a
// user of their own, one no other process (another test's child among them) runs as, so that the
// count is the steps' own.
uid_t ordinary_user() {
    constexpr uid_t first_unused = 1000000;
    return ::geteuid() == 0 ? first_unused + static_cast<uid_t>(::getpid()) : ::geteuid();
}

// Runs `step` in a child process as an ordinary user, under `limit` of `resource` when one is
// given; what it returned, or why it could not run or how it ended.
std::string as_ordinary_user(const std::function<std::string()>& step, int resource = -1, rlim_t limit = 0) {
    const uid_t user = ordinary_user();
    return in_child([&] {
        const bool privileged = ::geteuid() == 0;
        if (privileged && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0)) {
            return std::string("cannot take the ordinary user's group");
        }
        if (resource >= 0) {
            const rlimit limited{limit, limit};
            if (::setrlimit(resource, &limited) != 0) {
                return std::string("cannot set the limit");
            }
        }
        if (privileged && ::setuid(user) != 0) {
            return std::string("cannot become the ordinary user");
        }
        return step();
    });
}

// The outcome of a step on one line: "done" when it went through, else what it reports and what
// it logged.
std::string outcome(const std::function<std::string(kestrum::logger&)>& step) {
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    std::string said;
    try {
        said = step(log);
    } catch (const kestrum::exception& e) {
        said = e.what();
    } catch (const std::bad_alloc&) {
        said = "out of memory";
    }
    if (said == "done") {
        return said;
    }
    std::string logged = messages.str();
    std::replace(logged.begin(), logged.end(), '\n', ' ');
    return logged.empty() ? said : said + " | " + logged;
}

// Reads the model at `source` (in chunks, on several threads) and imports it into a new store at
// `store`, which is then closed.
std::string import(const std::string& source, const std::string& store) {
    return outcome([&](kestrum::logger& log) {
        const kestrum::test::reading_threads chunks(4, 4096);
        kestrum::file model(source, kestrum::filetype::spf, true, log);
        if (model.status != 0) {
            return "the model read with status " + std::to_string(model.status);
        }
        kestrum::file target(model.schema(), kestrum::filetype::rocksdb, store, log);
        kestrum_programs::model_copier(model, target).copy();
        std::get<kestrum::impl::rocks_db_file_storage>(target.storage).close();
        return std::string("done");
    });
}

std::string open(const std::string& store, bool read_only) {
    return outcome([&](kestrum::logger& log) {
        kestrum::file f(store, kestrum::filetype::rocksdb, read_only, log);
        return f.status == 0 ? std::string("done") : "status " + std::to_string(f.status);
    });
}

// A step's outcome that is done, or a failure that says what was short: a thread, or memory
// (thrown, or logged by a read or an open that ended with status 1).
bool done_or_reported(const std::string& outcome) {
    return outcome == "done" || outcome.find(no_thread) != std::string::npos || outcome.find("out of memory") == 0 ||
           outcome.find("status 1 | ") != std::string::npos;
}

class store_limits : public ::testing::Test {
protected:
    void SetUp() override {
        editing_test::test_schema();
        // Enough instances for a read in many chunks and a store of several megabytes.
        std::string data;
        for (int id = 1; id <= instances; ++id) {
            data += "#" + std::to_string(id) + "=IFCCARTESIANPOINT((" + std::to_string(id) + ".,0.,0.));\n";
        }
        std::ofstream(model, std::ios::binary) << editing_test::step_text(data);
        // Every step runs as the ordinary user, who makes and reads the stores here.
        fs::permissions(directory.path(), fs::perms::all);
        ASSERT_EQ(as_ordinary_user([&] { return import(model, stored); }), "done");
    }

    // Everything the folder holds but the store made before the steps.
    std::vector<std::string> left_behind() const {
        std::vector<std::string> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(directory.path())) {
            if (entry.path() != stored && entry.path() != model) {
                names.push_back(entry.path().filename().string());
            }
        }
        return names;
    }

    static constexpr int instances = 10000;
    kestrum::test::temp_directory directory;
    const std::string model = (directory.path() / "model.ifc").string();
    const std::string stored = (directory.path() / "stored").string();
    const std::string fresh = (directory.path() / "fresh").string();
};

TEST_F(store_limits, with_no_thread_to_start_every_open_says_so_and_a_creation_throws_it) {
    const std::string said = as_ordinary_user(
        [&] {
            return import(model, fresh) + "\n" + open(stored, true) + "\n" + open(stored, false);
        },
        RLIMIT_NPROC, 1);
    const std::string opening = "Cannot open the store at " + stored + ": " + no_thread;
    std::istringstream lines(said);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "Cannot create a store at " + fresh + ": " + no_thread) << said;
    for (const char* open_kind : {"read-only", "writable"}) {
        SCOPED_TRACE(open_kind);
        std::getline(lines, line);
        EXPECT_EQ(line.rfind("status 1 | ", 0), 0u) << said;
        EXPECT_NE(line.find(opening), std::string::npos) << said;
    }
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

TEST_F(store_limits, with_few_threads_to_start_imports_and_opens_are_done_or_say_what_could_not_start) {
    // Others' processes of the same user count too, so where the limit bites varies: each step
    // is done or reports it, and no process ends otherwise.
    for (rlim_t threads = 2; threads <= 10; ++threads) {
        SCOPED_TRACE("at most " + std::to_string(threads) + " threads");
        const std::string store = fresh + std::to_string(threads);
        const std::string said = as_ordinary_user(
            [&] {
                std::string steps;
                for (int i = 0; i < 2; ++i) {
                    steps += import(model, store + "-" + std::to_string(i)) + "\n";
                }
                return steps + open(stored, true) + "\n" + open(stored, false) + "\n";
            },
            RLIMIT_NPROC, threads);
        std::istringstream lines(said);
        int steps = 0;
        for (std::string line; std::getline(lines, line); ++steps) {
            EXPECT_TRUE(done_or_reported(line)) << line;
        }
        EXPECT_EQ(steps, 4) << said;
    }
}

TEST_F(store_limits, with_little_memory_imports_and_opens_are_done_or_say_what_was_short) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process when memory runs out, and reserves more address "
                    "space than any limit here leaves";
#endif
    for (rlim_t kib : {250'000, 350'000, 500'000}) {
        SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
        const std::string store = fresh + std::to_string(kib);
        const std::string said = as_ordinary_user(
            [&] { return import(model, store) + "\n" + open(stored, true) + "\n" + open(stored, false) + "\n"; },
            RLIMIT_AS, kib * 1024);
        std::istringstream lines(said);
        int steps = 0;
        for (std::string line; std::getline(lines, line); ++steps) {
            EXPECT_TRUE(done_or_reported(line)) << line;
        }
        EXPECT_EQ(steps, 3) << said;
    }
}

} // namespace
