// Where a model finds its store and where it makes one: opening never makes a store, a new model
// makes one only at a missing or empty directory, and neither leaves a trace on disk when it
// fails.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/header_section_handles.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "parse/model_fixture.h"
#include "parse/store/drivers/store_driver_process.h"
#include "store/store_opening.h"
#include "support/directory_listing.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

using kestrum::test::listing;

class store_opening : public ::testing::Test {
protected:
    store_opening() {
        log.set_output(nullptr, &messages);
        schema = &editing_test::test_schema();
    }

    // What a user might keep in a directory of their own, a file named LOG among it.
    std::string user_directory() const {
        directory.write("user/LOG", "my own notes\n");
        directory.write("user/plan.txt", "walls\n");
        return (directory.path() / "user").string();
    }

    // A RocksDB database that is no store: it records no schema.
    std::string foreign_database() const {
        const std::string path = (directory.path() / "foreign").string();
        rocksdb::Options options;
        options.create_if_missing = true;
        rocksdb::DB* raw = nullptr;
        EXPECT_TRUE(rocksdb::DB::Open(options, path, &raw).ok());
        const std::unique_ptr<rocksdb::DB> db(raw);
        EXPECT_TRUE(db->Put(rocksdb::WriteOptions(), "key", "value").ok());
        EXPECT_TRUE(db->Close().ok());
        return path;
    }

    // A store of the test schema holding one wall, #7.
    std::string kestrum_store() {
        const std::string path = (directory.path() / "store").string();
        kestrum::file made(schema, kestrum::filetype::rocksdb, path, log);
        made.create(made.schema()->declaration_by_name("IfcWall"), 7);
        return path;
    }

    // A store whose CURRENT names a manifest that is not there.
    std::string damaged_store() {
        const std::string path = (directory.path() / "damaged").string();
        { kestrum::file made(schema, kestrum::filetype::rocksdb, path, log); }
        std::ofstream(path + "/CURRENT", std::ios::trunc) << "MANIFEST-999999\n";
        return path;
    }

    // The logged lines that contain `text`.
    std::vector<std::string> logged(const std::string& text) const {
        std::vector<std::string> lines;
        std::istringstream all(messages.str());
        for (std::string line; std::getline(all, line);) {
            if (line.find(text) != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    std::ostringstream messages;
    kestrum::logger log;
    kestrum::test::temp_directory directory;
    const kestrum::schema_definition* schema = nullptr;
};

TEST_F(store_opening, opening_never_makes_a_store_and_leaves_the_path_as_it_was) {
    fs::create_directory(directory.path() / "empty");
    const struct {
        const char* name;
        std::string path;
        const char* reason;
    } cases[] = {
        {"a missing path", (directory.path() / "missing").string(), ""},
        {"an empty directory", (directory.path() / "empty").string(), ""},
        {"a directory of the user's", user_directory(), ""},
        {"a regular file", directory.write("notes.txt", "text\n").string(), ""},
        {"a RocksDB database without a schema", foreign_database(), "the directory holds no store"},
        {"a damaged store", damaged_store(), ""},
    };
    for (const auto& c : cases) {
        for (const bool read_only : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (read_only ? ", read-only" : ", writable"));
            const auto before = listing(directory.path());
            messages.str("");
            kestrum::file f(c.path, kestrum::filetype::rocksdb, read_only, log);
            EXPECT_EQ(f.status, 1);
            EXPECT_TRUE(std::holds_alternative<std::monostate>(f.storage));
            EXPECT_EQ(listing(directory.path()), before);
            const std::vector<std::string> errors = logged("Cannot open the store at " + c.path + ": ");
            ASSERT_EQ(errors.size(), 1u) << messages.str();
            EXPECT_NE(errors[0].find("rror"), std::string::npos) << errors[0];
            EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
        }
    }
}

TEST_F(store_opening, a_new_model_refuses_any_place_but_a_missing_or_empty_directory) {
    const std::string store = kestrum_store();
    constexpr auto in_place = kestrum::store_creation::in_place;
    const struct {
        const char* name;
        std::string path;
        std::string reason;
        kestrum::store_creation creation = kestrum::store_creation::beside;
    } cases[] = {
        {"a directory of the user's", user_directory(), "the directory is not empty"},
        {"a store", store, "the directory is not empty"},
        {"a RocksDB database without a schema", foreign_database(), "the directory is not empty"},
        {"a damaged store", damaged_store(), "the directory is not empty"},
        {"a regular file", directory.write("notes.txt", "text\n").string(), "the path is not a directory"},
        {"a path below a missing directory", (directory.path() / "missing" / "store").string(), ""},
        {"a directory of the user's, in place", user_directory(), "the directory is not empty", in_place},
        {"a regular file, in place", (directory.path() / "notes.txt").string(), "the path is not a directory",
         in_place},
        {"a missing directory, in place", (directory.path() / "missing").string(), "the directory does not exist",
         in_place},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = listing(directory.path());
        try {
            kestrum::file made(schema, kestrum::filetype::rocksdb, c.path, log, c.creation);
            ADD_FAILURE() << "a store was made";
        } catch (const kestrum::exception& e) {
            const std::string expected = "Cannot create a store at " + c.path + ": " + c.reason;
            if (c.reason.empty()) {
                EXPECT_EQ(std::string(e.what()).rfind(expected, 0), 0u) << e.what();
                EXPECT_GT(std::string(e.what()).size(), expected.size()) << e.what();
            } else {
                EXPECT_EQ(e.what(), expected);
            }
        }
        EXPECT_EQ(listing(directory.path()), before);
    }
    kestrum::file kept(store, kestrum::filetype::rocksdb, true, log);
    ASSERT_EQ(kept.status, 0);
    EXPECT_EQ(kept.instance_by_id(7).declaration()->name(), "IfcWall");
}

// Only a store is made in place: a model in memory, asked for or guessed from a path that is not a
// directory, is refused rather than made as if nothing had been asked.
TEST_F(store_opening, a_model_in_memory_is_not_made_in_place) {
    const std::string path = (directory.path() / "model.ifc").string();
    for (const kestrum::filetype type : {kestrum::filetype::spf, kestrum::filetype::guess}) {
        SCOPED_TRACE(static_cast<int>(type));
        try {
            kestrum::file made(schema, type, path, log, kestrum::store_creation::in_place);
            ADD_FAILURE() << "a model was made";
        } catch (const kestrum::exception& e) {
            EXPECT_EQ(std::string(e.what()), "Cannot make a model in memory in place: only a store is made in place");
        }
    }
    EXPECT_TRUE(fs::is_empty(directory.path()));
}

TEST_F(store_opening, a_new_model_makes_its_store_at_a_missing_or_empty_directory) {
    fs::create_directory(directory.path() / "empty");
    for (const fs::path& path : {directory.path() / "missing", directory.path() / "empty"}) {
        SCOPED_TRACE(path);
        {
            kestrum::file made(schema, kestrum::filetype::rocksdb, path.string(), log);
            EXPECT_EQ(made.status, 0);
        }
        for (const bool read_only : {true, false}) {
            kestrum::file opened(path.string(), kestrum::filetype::rocksdb, read_only, log);
            ASSERT_EQ(opened.status, 0);
            EXPECT_EQ(opened.header->file_schema().schema_identifiers(), std::vector<std::string>{"IFC4X3_TEST"});
        }
    }
    // The store was made beside its place and moved there: nothing else is left.
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory.path())) {
        entries.push_back(entry.path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"empty", "missing"}));
    EXPECT_EQ(messages.str(), "");
}

TEST_F(store_opening, what_interrupted_creations_left_beside_a_path_never_stops_a_new_store_there) {
    // What killed creations leave: hidden directories beside the path, among them the names this
    // process tries first, empty or holding a store made all but its move.
    const std::string stem = ".store.kestrum-creating-" + std::to_string(getpid()) + "-";
    for (int attempt = 0; attempt < 64; ++attempt) {
        fs::create_directory(directory.path() / (stem + std::to_string(attempt)));
    }
    { kestrum::file half_made(schema, kestrum::filetype::rocksdb, (directory.path() / (stem + "0/db")).string(), log); }
    const auto left = listing(directory.path());
    const std::string path = (directory.path() / "store").string();
    {
        kestrum::file made(schema, kestrum::filetype::rocksdb, path, log);
        EXPECT_EQ(made.status, 0);
        made.create(made.schema()->declaration_by_name("IfcWall"), 7);
    }
    kestrum::file opened(path, kestrum::filetype::rocksdb, true, log);
    ASSERT_EQ(opened.status, 0);
    EXPECT_EQ(opened.instance_by_id(7).declaration()->name(), "IfcWall");
    auto now = listing(directory.path());
    std::erase_if(now, [](const auto& entry) { return entry.first.rfind("store", 0) == 0; });
    EXPECT_EQ(now, left);
    EXPECT_EQ(messages.str(), "");
}

// The current folder of the process, changed for a scope.
class store_opening_current_folder {
public:
    explicit store_opening_current_folder(const fs::path& folder) : before_(fs::current_path()) {
        fs::current_path(folder);
    }
    store_opening_current_folder(const store_opening_current_folder&) = delete;
    store_opening_current_folder& operator=(const store_opening_current_folder&) = delete;
    ~store_opening_current_folder() { fs::current_path(before_); }

private:
    fs::path before_;
};

// A new store goes where its path leads: the path as given, so that a short path to a deep folder
// stays short, and the real folder where the path's last name is a link, "." or "..", so that the
// store replaces the empty folder a link leads to rather than the link.
TEST_F(store_opening, a_new_store_is_placed_where_its_path_leads) {
    const fs::path real = fs::canonical(directory.path()) / "real";
    fs::create_directories(real / "empty");
    fs::create_directory_symlink("real", directory.path() / "alias");
    fs::create_directory_symlink("empty", real / "to_empty");
    const store_opening_current_folder here(directory.path() / "alias");
    const struct {
        const char* path;
        fs::path place;
        fs::path folder;
    } cases[] = {
        {"st", "st", "."},
        {"./st", "./st", "."},
        {"st/", "st", "."},
        {"../alias/st", "../alias/st", "../alias"},
        {"to_empty", real / "empty", real},
        {".", real, real.parent_path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(kestrum::impl::place_of(c.path), c.place);
        EXPECT_EQ(kestrum::impl::folder_of(kestrum::impl::place_of(c.path)), c.folder);
    }
    {
        kestrum::file made(schema, kestrum::filetype::rocksdb, "st", log);
        EXPECT_EQ(made.status, 0);
    }
    kestrum::file opened((real / "st").string(), kestrum::filetype::rocksdb, true, log);
    EXPECT_EQ(opened.status, 0);
    std::vector<std::string> entries;
    for (const fs::directory_entry& entry : fs::directory_iterator(real)) {
        entries.push_back(entry.path().filename().string());
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"empty", "st", "to_empty"}));
    EXPECT_EQ(messages.str(), "");
}

// A store is made beside its place and moved there, which a mount point and a read-only file system
// do not allow: each is refused with the reason, and nothing is left behind.
TEST_F(store_opening, a_new_model_refuses_a_place_no_store_can_be_moved_into_and_says_why) {
    fs::create_directory(directory.path() / "mounted");
    fs::create_directory(directory.path() / "readonly");
    const std::string root = directory.path().string();
    kestrum::test::store_driver d("create-refused", root);
    std::vector<std::string> lines;
    for (std::string line; d.next_line(line);) {
        lines.push_back(line);
    }
    EXPECT_EQ(d.wait_for_exit(), 0);
    if (lines == std::vector<std::string>{"unsupported"}) {
        GTEST_SKIP() << "this system gives a process no mount namespace of its own";
    }
    const std::string read_only = ": no directory can be made beside it: Read-only file system";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Cannot create a store at " + root + "/mounted: the directory is a mount point",
                         "left:",
                         "Cannot create a store at " + root + "/readonly/empty" + read_only,
                         "left: empty",
                         "Cannot create a store at " + root + "/readonly/missing" + read_only,
                         "left: empty",
                     }));
}

// A deep folder, opened at a descriptor, whose real path is longer than any path the system takes.
class deep_folder {
public:
    explicit deep_folder(const fs::path& top) : descriptor_(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        const std::string name(200, 'd');
        for (int depth = 0; depth < 21; ++depth) {
            EXPECT_EQ(::mkdirat(descriptor_, name.c_str(), 0700), 0);
            const int inside = ::openat(descriptor_, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(descriptor_);
            descriptor_ = inside;
        }
    }
    ~deep_folder() { ::close(descriptor_); }
    deep_folder(const deep_folder&) = delete;
    deep_folder& operator=(const deep_folder&) = delete;

    // A short path to `name` in the folder.
    std::string path_to(const std::string& name) const {
        return "/proc/self/fd/" + std::to_string(descriptor_) + "/" + name;
    }

private:
    int descriptor_;
};

TEST_F(store_opening, a_short_path_to_a_deep_folder_makes_a_store_that_reopens_by_it) {
    const deep_folder deep(directory.path());
    const std::string path = deep.path_to("st");
    {
        kestrum::file made(schema, kestrum::filetype::rocksdb, path, log);
        ASSERT_EQ(made.status, 0);
        made.create(made.schema()->declaration_by_name("IfcWall"), 7);
    }
    kestrum::file opened(path, kestrum::filetype::rocksdb, true, log);
    ASSERT_EQ(opened.status, 0);
    EXPECT_EQ(opened.instance_by_id(7).declaration()->name(), "IfcWall");
    EXPECT_EQ(messages.str(), "");
    // The deep folders go one by one: paths inside them are too long for a removal by path.
    const store_opening_current_folder top(directory.path());
    for (int depth = 0; depth < 21; ++depth) {
        fs::current_path(std::string(200, 'd'));
    }
    fs::remove_all("st");
    for (int depth = 0; depth < 21; ++depth) {
        fs::current_path("..");
        fs::remove(std::string(200, 'd'));
    }
}

// Made in place, the store is made in the empty folder its path names, which stays the folder the
// process holds open, and nothing is made beside it: given as /proc/self/fd/N, whatever its name
// leads to now (here a link to another empty folder, put in its place once it was moved), or as a
// name in the current folder.
TEST_F(store_opening, a_store_made_in_place_is_made_in_the_folder_itself) {
    const fs::path parent = directory.path() / "parent";
    const fs::path elsewhere = directory.path() / "elsewhere";
    for (const bool by_descriptor : {true, false}) {
        SCOPED_TRACE(by_descriptor ? "/proc/self/fd/N" : "a name in the current folder");
        fs::remove_all(parent);
        fs::create_directories(parent / "held");
        fs::create_directory(elsewhere);
        const int held = ::open((parent / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        const std::string descriptor_path = "/proc/self/fd/" + std::to_string(held);
        if (by_descriptor) {
            fs::rename(parent / "held", parent / "moved");
            fs::create_directory_symlink("../elsewhere", parent / "held");
        }
        {
            const store_opening_current_folder here(parent);
            kestrum::file made(schema, kestrum::filetype::rocksdb, by_descriptor ? descriptor_path : "held", log,
                               kestrum::store_creation::in_place);
            made.create(made.schema()->declaration_by_name("IfcWall"), 7);
        }
        {
            kestrum::file opened(descriptor_path, kestrum::filetype::rocksdb, true, log);
            EXPECT_EQ(opened.status, 0);
            EXPECT_EQ(opened.instance_by_id(7).declaration()->name(), "IfcWall");
        }
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_EQ(listing(parent).size(), listing(descriptor_path).size() + (by_descriptor ? 2 : 1));
        ::close(held);
    }
    EXPECT_EQ(messages.str(), "");
}

// A store made in place, closed and opened again read-only by a relative name holds every file it
// reads from the open, and makes none: with its folder renamed, its files unlinked, and the current
// folder changed, it still reads the whole model.
TEST_F(store_opening, a_store_made_in_place_and_opened_read_only_reaches_nothing_by_name) {
    const fs::path parent = directory.path() / "parent";
    fs::create_directories(parent / "st");
    constexpr int walls = 300;
    std::unique_ptr<kestrum::file> opened;
    std::map<std::string, std::string> files;
    {
        const store_opening_current_folder here(parent);
        {
            kestrum::file made(schema, kestrum::filetype::rocksdb, "st", log, kestrum::store_creation::in_place);
            for (int id = 1; id <= walls; ++id) {
                made.create(made.schema()->declaration_by_name("IfcWall"), id);
            }
        }
        files = listing("st");
        opened = std::make_unique<kestrum::file>("st", kestrum::filetype::rocksdb, true, log);
        ASSERT_EQ(opened->status, 0);
        EXPECT_EQ(listing("st"), files);
        fs::rename("st", "moved");
        for (const fs::directory_entry& entry : fs::directory_iterator("moved")) {
            fs::remove(entry.path());
        }
    }
    int found = 0;
    for (int id = 1; id <= walls; ++id) {
        found += opened->instance_by_id(id).declaration()->name() == "IfcWall" ? 1 : 0;
    }
    EXPECT_EQ(found, walls);
    opened.reset();
    EXPECT_TRUE(fs::is_empty(parent / "moved"));
    EXPECT_FALSE(fs::exists(parent / "st"));
    EXPECT_EQ(files.count("LOG"), 0u);
    EXPECT_EQ(messages.str(), "");
}

// Made beside, a path /proc/self/fd/N is a link like any other: the folder it leads to is replaced,
// at its real path, by a store made beside it there, and the descriptor keeps the empty folder.
TEST_F(store_opening, a_held_folder_made_beside_is_replaced_at_its_real_path) {
    const fs::path parent = directory.path() / "parent";
    fs::create_directories(parent / "held");
    const int held = ::open((parent / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    fs::rename(parent / "held", parent / "moved");
    const std::string path = "/proc/self/fd/" + std::to_string(held);
    {
        kestrum::file made(schema, kestrum::filetype::rocksdb, path, log);
        made.create(made.schema()->declaration_by_name("IfcWall"), 7);
    }
    {
        kestrum::file opened((parent / "moved").string(), kestrum::filetype::rocksdb, true, log);
        EXPECT_EQ(opened.status, 0);
        EXPECT_EQ(opened.instance_by_id(7).declaration()->name(), "IfcWall");
    }
    EXPECT_FALSE(fs::equivalent(parent / "moved", path));
    EXPECT_TRUE(fs::is_empty(path));
    EXPECT_EQ(listing(parent).size(), listing(parent / "moved").size() + 1);
    ::close(held);
    EXPECT_EQ(messages.str(), "");
}

// The store is made in a hidden folder beside its path, or in place in a held folder, but a step of
// the making that fails there (here its first write, under a file-size limit of nothing) is said
// naming the path, and leaves the path as it was: missing, or the held folder empty.
TEST_F(store_opening, a_failed_creation_names_the_path_never_the_hidden_folder) {
    fs::create_directory(directory.path() / "held");
    const int held = ::open((directory.path() / "held").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::pair<std::string, kestrum::store_creation> cases[] = {
        {(directory.path() / "st").string(), kestrum::store_creation::beside},
        {"/proc/self/fd/" + std::to_string(held), kestrum::store_creation::in_place}};
    for (const auto& [path, creation] : cases) {
        SCOPED_TRACE(path);
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        const auto signal_before = std::signal(SIGXFSZ, SIG_IGN);
        const rlimit nothing{0, before.rlim_max};
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &nothing), 0);
        std::string said;
        try {
            kestrum::file made(schema, kestrum::filetype::rocksdb, path, log, creation);
        } catch (const std::exception& e) {
            said = e.what();
        }
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        std::signal(SIGXFSZ, signal_before);
        EXPECT_EQ(said.find("kestrum-creating"), std::string::npos) << said;
        EXPECT_NE(said.find(path + "/"), std::string::npos) << said;
    }
    ::close(held);
    EXPECT_EQ(listing(directory.path()), (std::map<std::string, std::string>{{"held", ""}}));
}

} // namespace
