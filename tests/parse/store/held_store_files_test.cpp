// The files a read-only open holds are those of the store's folder: any other folder is listed,
// looked at and read as it is, whatever names it shares with the store's.

#include "store/held_store_files.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <rocksdb/file_system.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The stream is a temporary destroyed at the end of the statement, which flushes and closes the
// file before the next step.
void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class held_store_files_test : public ::testing::Test {
protected:
    held_store_files_test() {
        fs::create_directory(store);
        fs::create_directory(other);
        write(store / "MANIFEST-000001", "the store's manifest");
        write(store / "000007.sst", "the store's table");
        write(other / "000007.sst", "another folder's table");
        write(other / "notes.txt", "notes");
        // Comes after the writes because the folders do not exist yet when `files` is constructed;
        // the table that a test removes later must be held by now.
        files.hold_all();
    }

    std::vector<std::string> listing(const std::string& folder) {
        std::vector<std::string> names;
        const rocksdb::IOStatus status = files.GetChildren(folder, rocksdb::IOOptions(), &names, nullptr);
        EXPECT_TRUE(status.ok()) << status.ToString();
        // Directory order is unspecified, so names are sorted bytewise: digits come before
        // capitals, which puts 000007.sst ahead of MANIFEST-000001.
        std::sort(names.begin(), names.end());
        std::erase_if(names, [](const std::string& name) { return name == "." || name == ".."; });
        return names;
    }

    std::string contents(const std::string& path) {
        std::unique_ptr<rocksdb::FSRandomAccessFile> file;
        const rocksdb::IOStatus opened = files.NewRandomAccessFile(path, rocksdb::FileOptions(), &file, nullptr);
        if (!opened.ok()) {
            return opened.ToString();
        }
        // Longer than any text the fixture writes (at most 22 bytes), so one read can take in the
        // whole file. `read` may point into this buffer, so its bytes are copied out before
        // returning.
        std::string scratch(64, '\0');
        rocksdb::Slice read;
        const rocksdb::IOStatus status =
            file->Read(0, scratch.size(), rocksdb::IOOptions(), &read, scratch.data(), nullptr);
        return status.ok() ? read.ToString() : status.ToString();
    }

    kestrum::test::temp_directory directory;
    const fs::path store = directory.path() / "store";
    const fs::path other = directory.path() / "other";
    kestrum::impl::held_store_files files{store.string()};
};

TEST_F(held_store_files_test, another_folder_is_listed_and_read_as_it_is) {
    EXPECT_EQ(listing(other.string()), (std::vector<std::string>{"000007.sst", "notes.txt"}));
    EXPECT_EQ(contents((other / "000007.sst").string()), "another folder's table");
    // This name exists in the store's folder alone, so matching by file name without regard to the
    // folder would find it here.
    EXPECT_TRUE(files.FileExists((other / "MANIFEST-000001").string(), rocksdb::IOOptions(), nullptr).IsNotFound());
    std::uint64_t size = 0;
    ASSERT_TRUE(files.GetFileSize((other / "000007.sst").string(), rocksdb::IOOptions(), &size, nullptr).ok());
    // The two tables differ in length, 22 bytes here against 17 in the store, so a size taken from
    // the held one would show.
    EXPECT_EQ(size, std::string("another folder's table").size());
}

TEST_F(held_store_files_test, the_store_folder_lists_its_held_files_however_its_path_is_written) {
    // Held, a file stays listed and readable once it is gone.
    fs::remove(store / "000007.sst");
    const std::vector<std::string> held{"000007.sst", "MANIFEST-000001"};
    // The second form also puts a double slash in the path read below, and the last reaches the
    // store through its sibling folder.
    for (const std::string& written : {store.string(), store.string() + "/", (store / ".").string(),
                                       (other / ".." / "store").string()}) {
        SCOPED_TRACE(written);
        EXPECT_EQ(listing(written), held);
        EXPECT_EQ(contents(written + "/000007.sst"), "the store's table");
    }
}

} // namespace
