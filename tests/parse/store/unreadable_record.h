#pragma once

// A record of a store that RocksDB cannot read. The record is written again, alone, into a table
// file of its own, and the first byte of that table's data block is turned over in place: every
// read of the record then fails the block's checksum with a "Corruption" status, while every other
// record reads as before (no other table holds a newer version of the record, and the new table
// was never read, so no cache holds its block). The byte is turned back when the object goes.

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "support/store_records.h"

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <gtest/gtest.h>

namespace kestrum::test {

class unreadable_record {
public:
    // The store in `folder` is made so while no model has it open; the model opened again finds the
    // record unreadable.
    unreadable_record(const std::string& folder, const std::string& key) {
        const std::unique_ptr<rocksdb::DB> db = open_records(folder, false);
        // A compaction would read the damaged table, and then stop the store's writes.
        expect_ok(db->SetOptions({{"disable_auto_compactions", "true"}}));
        // Whatever the memory table holds first goes into a table that stays readable.
        expect_ok(db->Flush(rocksdb::FlushOptions()));
        std::string value;
        expect_ok(db->Get(rocksdb::ReadOptions(), key, &value));
        const std::set<std::filesystem::path> before = tables(folder);
        expect_ok(db->Put(rocksdb::WriteOptions(), key, value));
        expect_ok(db->Flush(rocksdb::FlushOptions()));
        for (const std::filesystem::path& table : tables(folder)) {
            if (before.count(table) == 0) {
                table_ = table;
            }
        }
        expect_ok(db->Close());
        EXPECT_FALSE(table_.empty()) << "no table of its own for " << key;
        turn_first_byte();
    }
    unreadable_record(const unreadable_record&) = delete;
    unreadable_record& operator=(const unreadable_record&) = delete;
    ~unreadable_record() { turn_first_byte(); }

private:
    static void expect_ok(const rocksdb::Status& status) { EXPECT_TRUE(status.ok()) << status.ToString(); }

    static std::set<std::filesystem::path> tables(const std::string& directory) {
        std::set<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(directory)) {
            if (entry.path().extension() == ".sst") {
                found.insert(entry.path());
            }
        }
        return found;
    }

    // The model's RocksDB keeps the table open: the byte is written into the same file, never a copy.
    void turn_first_byte() const {
        if (table_.empty()) {
            return;
        }
        std::fstream table(table_, std::ios::in | std::ios::out | std::ios::binary);
        char byte = 0;
        table.read(&byte, 1);
        byte = static_cast<char>(~byte);
        table.seekp(0);
        table.write(&byte, 1);
        EXPECT_TRUE(table.good()) << table_;
    }

    std::filesystem::path table_;
};

} // namespace kestrum::test
