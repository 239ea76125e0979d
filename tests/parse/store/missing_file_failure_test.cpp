// Which failed opens report store files that are gone and nothing else: the texts RocksDB gives
// when a table, write-ahead log or manifest it found named is no longer there, and the failures
// that only look like them.

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>

#include <rocksdb/db.h>
#include <rocksdb/options.h>
#include <rocksdb/status.h>

#include <gtest/gtest.h>

#include "store/missing_file_failure.h"
#include "support/temp_directory.h"

namespace {

namespace fs = std::filesystem;

using kestrum::impl::is_missing_file_failure;

// RocksDB's report of the tables its consistency check of an open cannot stat, a line each.
rocksdb::Status missing_file_unchecked_tables(const std::string& directory, std::initializer_list<const char*> names) {
    std::string lines;
    for (const std::string name : names) {
        lines += "Can't access /" + name + ": IO error: No such file or directory: while stat a file for size: " +
                 directory + "/" + name + ": No such file or directory\n";
    }
    return rocksdb::Status::Corruption(lines);
}

// RocksDB's report of a table it cannot open while it loads the tables the manifest names.
rocksdb::Status missing_file_unloaded_table(const std::string& directory, const std::string& number) {
    return rocksdb::Status::Corruption("IO error: No such file or directory: While open a file for random read: " +
                                       directory + "/" + number + ".ldb: No such file or directory in file " +
                                       directory + "/MANIFEST-000005");
}

// RocksDB's report of a log or manifest it cannot open.
rocksdb::Status missing_file_unopened(const std::string& path) {
    return rocksdb::Status::PathNotFound("While opening a file for sequentially reading: " + path,
                                         "No such file or directory");
}

TEST(missing_file_failure, only_store_files_that_are_gone_are_taken_for_a_writers_replacements) {
    kestrum::test::temp_directory directory;
    const std::string d = directory.path().string();
    // What the store holds now: a table, a log and a manifest; 000011 and 000014 and the other
    // manifests are gone.
    for (const char* name : {"000012.sst", "000013.log", "MANIFEST-000005", "notes.txt"}) {
        directory.write(name);
    }
    const struct {
        const char* name;
        rocksdb::Status status;
        bool missing;
    } cases[] = {
        {"a table gone since the manifest was read", missing_file_unchecked_tables(d, {"000011.sst"}), true},
        {"two tables gone", missing_file_unchecked_tables(d, {"000011.sst", "000010.sst"}), true},
        {"a table gone and one still there", missing_file_unchecked_tables(d, {"000011.sst", "000012.sst"}), false},
        {"a table still there", missing_file_unchecked_tables(d, {"000012.sst"}), false},
        {"a table of the wrong size",
         rocksdb::Status::Corruption("Sst file size mismatch: " + d +
                                     "/000011.sst. Size recorded in manifest 900, actual size 450\n"),
         false},
        {"a table gone before it was loaded", missing_file_unloaded_table(d, "000011"), true},
        {"a table that is there but was not loaded", missing_file_unloaded_table(d, "000012"), false},
        {"a log gone", missing_file_unopened(d + "/000014.log"), true},
        {"a log still there", missing_file_unopened(d + "/000013.log"), false},
        {"a manifest gone", missing_file_unopened(d + "/MANIFEST-000009"), true},
        {"a manifest still there", missing_file_unopened(d + "/MANIFEST-000005"), false},
        {"a file of another kind gone", missing_file_unopened(d + "/000014.txt"), false},
        {"a file with a name of its own gone", missing_file_unopened(d + "/plan.log"), false},
        {"damage in a table that is gone",
         rocksdb::Status::Corruption("Bad table magic number: expected 9863518390377041911, found 0 in " + d +
                                     "/000011.sst"),
         false},
        {"a table that cannot be looked at",
         rocksdb::Status::Corruption("Can't access /000011.sst: IO error: Permission denied: while stat a file "
                                     "for size: " +
                                     d + "/000011.sst: Permission denied\n"),
         false},
        {"an I/O error of another kind naming a gone table",
         rocksdb::Status::IOError("While open a file for random read: " + d + "/000011.sst: No such file or directory"),
         false},
        {"the lock another process holds",
         rocksdb::Status::IOError("While lock file: " + d + "/LOCK: Resource temporarily unavailable"), false},
        {"no text", rocksdb::Status::Corruption(), false},
        {"a record that is not there", rocksdb::Status::NotFound(), false},
        {"success", rocksdb::Status::OK(), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_missing_file_failure(c.status, d), c.missing) << c.name << ": " << c.status.ToString();
    }
}

// The text comes from RocksDB itself: a table deleted from a database, as a writer's compaction
// deletes it, fails the next read-only open in a way that is recognised, and one that is there
// again is not.
TEST(missing_file_failure, rocksdbs_own_report_of_a_deleted_table_is_recognised) {
    kestrum::test::temp_directory directory;
    const std::string path = directory.path().string();
    {
        rocksdb::Options options;
        options.create_if_missing = true;
        rocksdb::DB* raw = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(options, path, &raw).ok());
        const std::unique_ptr<rocksdb::DB> db(raw);
        ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), "key", "value").ok());
        ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
        ASSERT_TRUE(db->Close().ok());
    }
    fs::path table;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
        if (entry.path().extension() == ".sst") {
            table = entry.path();
        }
    }
    ASSERT_FALSE(table.empty());
    const fs::path kept = directory.path() / "kept";
    fs::rename(table, kept);
    rocksdb::DB* db = nullptr;
    const rocksdb::Status status = rocksdb::DB::OpenForReadOnly(rocksdb::Options(), path, &db);
    delete db;
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(is_missing_file_failure(status, path)) << status.ToString();
    fs::rename(kept, table);
    EXPECT_FALSE(is_missing_file_failure(status, path)) << status.ToString();
}

} // namespace
