#pragma once

// A writer's flush, compaction or reopening deletes the files it replaced as soon as it has
// recorded their successors, so a read-only open beside it can find a table, write-ahead log or
// manifest gone that it found named a moment before. RocksDB reports that as a failure of the open
// like any other; this tells it apart.

#include <string>

namespace rocksdb {
class Status;
} // namespace rocksdb

namespace kestrum::impl {

// Whether `status`, a failed open of the store in `directory`, is RocksDB's report of store files
// that are missing and nothing else: an I/O error or corruption whose every line gives "No such
// file or directory" for a table, write-ahead log or manifest of the store, named by its number,
// that `directory` holds under none of its names now.
bool is_missing_file_failure(const rocksdb::Status& status, const std::string& directory);

} // namespace kestrum::impl
