#pragma once

// A store's records reached with RocksDB itself, as a tool of its own would reach them: the library
// hands the database behind a model to nobody. Reads open the folder read-only, beside a model that
// may have it open for writing; a change needs the folder to itself, so the model that has it is
// closed first and opened again after.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include "store/store_opening.h"

namespace kestrum::test {

inline void expect_done(const rocksdb::Status& status, const std::string& what) {
    if (!status.ok()) {
        throw std::runtime_error(what + ": " + status.ToString());
    }
}

// The database in the store's folder, opened by RocksDB with the store's own options: read-only, or
// writable while no model has the folder.
inline std::unique_ptr<rocksdb::DB> open_records(const std::string& folder, bool read_only) {
    const rocksdb::Options options = impl::store_options(false);
    rocksdb::DB* db = nullptr;
    expect_done(read_only ? rocksdb::DB::OpenForReadOnly(options, folder, &db) : rocksdb::DB::Open(options, folder, &db),
                "Cannot open " + folder + " with RocksDB");
    return std::unique_ptr<rocksdb::DB>(db);
}

// Every key and value of the store, read beside whoever has it open.
inline std::map<std::string, std::string> stored_records(const std::string& folder) {
    const std::unique_ptr<rocksdb::DB> db = open_records(folder, true);
    std::map<std::string, std::string> all;
    const std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        all.emplace(it->key().ToString(), it->value().ToString());
    }
    expect_done(it->status(), "Cannot read " + folder);
    return all;
}

// The record under `key`, read beside whoever has the store open; none when it is absent.
inline std::optional<std::string> stored_record(const std::string& folder, const std::string& key) {
    const std::unique_ptr<rocksdb::DB> db = open_records(folder, true);
    std::string value;
    const rocksdb::Status status = db->Get(rocksdb::ReadOptions(), key, &value);
    if (status.IsNotFound()) {
        return std::nullopt;
    }
    expect_done(status, "Cannot read " + key + " in " + folder);
    return value;
}

// Every key and value of the store in `folder`, read beside the model that may have it open.
inline std::string store_contents(const std::string& folder) {
    std::string all;
    for (const auto& [key, value] : stored_records(folder)) {
        all += key + "=" + value + "\n";
    }
    return all;
}

// Writes each record given a value and deletes each given none, as one batch, in a store no model
// has open.
inline void change_records(const std::string& folder,
                           const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    const std::unique_ptr<rocksdb::DB> db = open_records(folder, false);
    rocksdb::WriteBatch batch;
    for (const auto& [key, value] : changes) {
        expect_done(value ? batch.Put(key, *value) : batch.Delete(key), "Cannot change " + key);
    }
    expect_done(db->Write(rocksdb::WriteOptions(), &batch), "Cannot write to " + folder);
    expect_done(db->Close(), "Cannot close " + folder);
}

} // namespace kestrum::test
