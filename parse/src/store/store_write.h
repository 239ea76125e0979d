#pragma once

namespace rocksdb {
class DB;
class WriteBatch;
} // namespace rocksdb

namespace kestrum::impl {

// Writes one edit's batch through the write-ahead log, so after a crash the edit is whole or
// absent. A refused write (a store opened read-only, a full disk) throws kestrum::exception with
// RocksDB's status text and changes nothing.
void write_batch(rocksdb::DB& db, rocksdb::WriteBatch& batch);

} // namespace kestrum::impl
