// A store made in place, in a folder the process holds open, whichever of the last allocations of
// its making fails (those after the store is filled: the storage that takes it, the header it is
// given, and with them anything that would open it again): the making gives a whole, open store,
// or throws and leaves the folder empty. Each run is a child process under a watchdog, which ends at
// once: RocksDB leaks what it allocated in a call that ran out of memory, which a check for leaks at
// the end would take for the library's. The parent never starts RocksDB, whose threads a child would
// not have.

#include <filesystem>
#include <sstream>
#include <string>

#include <fcntl.h>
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

// The allocations, counted back from the last one of the making, that fail in turn.
constexpr long last_allocations = 150;

class store_in_place_failure : public ::testing::Test {
protected:
    store_in_place_failure() {
        fs::create_directory(folder);
        held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~store_in_place_failure() override { ::close(held); }

    // In a child: the allocations the making makes, or, with the one after `passing` failing, what
    // it left: "whole" for a store that took an edit, closed and opened again with it, or what was
    // thrown and whether the folder is empty.
    std::string made(long passing) {
        const kestrum::test::hang_watch watch("making a store in place");
        return kestrum::test::in_child(
            [&] {
                std::ostringstream messages;
                kestrum::logger log;
                log.set_output(nullptr, &messages);
                const std::string path = "/proc/self/fd/" + std::to_string(held);
                const long before = kestrum::test::allocations_on_this_thread();
                try {
                    kestrum::test::fail_allocation_on_this_thread(passing);
                    kestrum::file store(&editing_test::test_schema(), kestrum::filetype::rocksdb, path, log,
                                        kestrum::store_creation::in_place);
                    kestrum::test::fail_allocation_on_this_thread(-1);
                    if (passing < 0) {
                        return std::to_string(kestrum::test::allocations_on_this_thread() - before);
                    }
                    store.create(store.schema()->declaration_by_name("IfcWall"), 7);
                    std::get<kestrum::impl::rocks_db_file_storage>(store.storage).close();
                    kestrum::file opened(path, kestrum::filetype::rocksdb, true, log);
                    return opened.instance_by_id(7).declaration()->name() == "IfcWall" ? std::string("whole")
                                                                                       : messages.str();
                } catch (const std::exception& e) {
                    kestrum::test::fail_allocation_on_this_thread(-1);
                    return std::string(e.what()) + (fs::is_empty(path) ? " | empty" : " | not empty");
                }
            });
    }

    kestrum::test::temp_directory directory;
    const fs::path folder = directory.path() / "held";
    int held = -1;
};

TEST_F(store_in_place_failure, the_making_gives_a_whole_store_or_leaves_the_folder_empty) {
    ASSERT_GE(held, 0);
    const std::string counted = made(-1);
    const long allocations = std::stol(counted);
    ASSERT_GT(allocations, last_allocations) << counted;
    for (long passing = allocations - last_allocations; passing < allocations; ++passing) {
        SCOPED_TRACE("allocation " + std::to_string(passing + 1) + " of " + std::to_string(allocations) + " fails");
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            fs::remove_all(entry.path());
        }
        const std::string said = made(passing);
        EXPECT_TRUE(said == "whole" || said.ends_with(" | empty")) << said;
    }
}

} // namespace
