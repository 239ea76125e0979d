#pragma once

namespace rocksdb {
class WriteBatch;
} // namespace rocksdb

namespace kestrum::impl {

class guarded_database;

// Writes one edit's batch through the write-ahead log, so after a crash the edit is whole or
// absent. A refused write (a store opened read-only, a full disk) throws kestrum::exception with
// RocksDB's status text and changes nothing.
void write_batch(const guarded_database& db, rocksdb::WriteBatch& batch);

} // namespace kestrum::impl
