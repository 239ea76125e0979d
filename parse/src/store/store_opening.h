#pragma once

// How a storage comes by its database: an existing store is opened without ever being made, and a
// new one is made only where nothing is lost by it, whole or not at all. Neither leaves a trace on
// the file system when it fails.

#include <filesystem>
#include <memory>
#include <string>

namespace rocksdb {
class DB;
class Env;
} // namespace rocksdb

namespace kestrum {
class schema_definition;
} // namespace kestrum

namespace kestrum::impl {

// An open database (owned by the receiver), or null and the reason. A store opened read-only is
// read through an environment of its own, which must outlive the database.
struct store_opening {
    rocksdb::DB* db = nullptr;
    std::string failure;
    std::shared_ptr<rocksdb::Env> env;
};

// The store at `path`. A path that RocksDB cannot open as a database, or a database that records
// no schema, holds no store; a store locked by a writer cannot be opened for writing. An open that
// finds gone a file it found named, as a writer's flush or compaction leaves one, or during which
// the writer recorded such a change, starts again, a bounded number of times; the files it reads
// are held open meanwhile, so that a writer's deletions seldom spoil it.
store_opening open_store(const std::string& path, bool read_only);

// A new store at `path`, a missing or empty directory, that records `schema` as its schema. It is
// made in a hidden directory beside `path` (".NAME.kestrum-creating-..."), closed and renamed onto
// `path`, so a kill at any moment leaves `path` as it was or holding the whole store; a kill may
// leave the hidden directory behind, which no later creation minds. A mount point, or a parent
// directory that takes no new entry, is refused with the reason. Every failure names `path`, never
// the hidden directory. A `path` "/proc/self/fd/N" (digits only) names an empty directory the
// process holds open: the store is made in it directly, through that descriptor alone, with nothing
// beside it and no name resolved again; a failure removes what the making put in it, and the
// directory itself is the caller's.
store_opening create_store(const std::string& path, const schema_definition& schema);

// Where a store made at `path` goes: `path` as given, without trailing slashes, so that a short path
// to a deep folder (through /proc/self/fd/N) stays short; the real path of the folder it names where
// its last name is a symbolic link, ".", or "..", so that the store replaces the empty directory a
// link points to rather than the link. A bare name's folder is "." (see folder_of).
std::filesystem::path place_of(const std::string& path);

// The folder that takes the entry of `place` and is synced: its parent path, "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& place);

} // namespace kestrum::impl
