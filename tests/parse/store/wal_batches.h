#pragma once

// How many write batches a store wrote: every batch goes through the write-ahead log, which keeps
// it as one update until the log is flushed away.

#include <cstddef>
#include <memory>

#include <rocksdb/db.h>
#include <rocksdb/transaction_log.h>

#include <gtest/gtest.h>

namespace kestrum::test {

// The batches written after sequence number `after` (the database's latest sequence number
// taken before the writes).
inline std::size_t batches_written_since(rocksdb::DB& db, rocksdb::SequenceNumber after) {
    if (db.GetLatestSequenceNumber() <= after) {
        return 0;
    }
    std::unique_ptr<rocksdb::TransactionLogIterator> updates;
    const rocksdb::Status status = db.GetUpdatesSince(after + 1, &updates);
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
