#pragma once

// How many write batches a store wrote: every batch goes through the write-ahead log, which keeps
// it as one update until the log is flushed away. The log is read from a copy of the store's folder
// taken beside the model that writes it, recovered without a flush so that its log stays.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include <rocksdb/db.h>
#include <rocksdb/transaction_log.h>

#include <gtest/gtest.h>

#include "support/store_records.h"
#include "support/temp_directory.h"

namespace kestrum::test {

// The latest sequence number of the store in `folder`, read beside the model that has it open.
inline rocksdb::SequenceNumber latest_sequence(const std::string& folder) {
    return open_records(folder, true)->GetLatestSequenceNumber();
}

// The batches written after sequence number `after` (latest_sequence taken before the writes).
inline std::size_t batches_written_since(const std::string& folder, rocksdb::SequenceNumber after) {
    const temp_directory copy;
    const std::filesystem::path copied = copy.path() / "store";
    std::filesystem::copy(folder, copied, std::filesystem::copy_options::recursive);
    rocksdb::Options options = impl::store_options(false);
    options.avoid_flush_during_recovery = true;
    rocksdb::DB* raw = nullptr;
    const rocksdb::Status opened = rocksdb::DB::Open(options, copied.string(), &raw);
    EXPECT_TRUE(opened.ok()) << opened.ToString();
    if (!opened.ok()) {
        return 0;
    }
    const std::unique_ptr<rocksdb::DB> db(raw);
    if (db->GetLatestSequenceNumber() <= after) {
        return 0;
    }
    std::unique_ptr<rocksdb::TransactionLogIterator> updates;
    const rocksdb::Status status = db->GetUpdatesSince(after + 1, &updates);
    EXPECT_TRUE(status.ok()) << status.ToString();
    if (!status.ok()) {
        return 0;
    }
    std::size_t batches = 0;
    for (; updates->Valid(); updates->Next()) {
        ++batches;
    }
    return batches;
}

} // namespace kestrum::test
