#pragma once

// How a storage comes by its database: an existing store is opened without ever being made, and a
// new one is made only where nothing is lost by it, whole or not at all. Neither leaves a trace on
// the file system when it fails.

#include "store/guarded_database.h"

#include <rocksdb/options.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <sys/types.h>

namespace kestrum {
class schema_definition;
enum class store_creation;
} // namespace kestrum

namespace kestrum::impl {

// Where a creation made a store: its folder, told by its device and inode as the making found or
// made it, and whether the creation made that folder itself (a store made beside a missing path) or
// found it (an empty directory made in place, or replaced from beside).
struct made_store {
    std::string folder;
    bool folder_made = false;
    std::optional<std::pair<dev_t, ino_t>> identity;
};

// Where a creation at `path` puts its store, taken before it: the folder is made by it when nothing
// is there yet and the store is made beside.
made_store place_of_creation(const std::string& path, store_creation creation);

// The device and inode of the directory `folder`, read through a descriptor of it; nothing, errno
// telling why, when it cannot be opened as a directory.
std::optional<std::pair<dev_t, ino_t>> identity_of(const std::string& folder) noexcept;

// Takes a store that a failed creation made out of the file system again, once nothing holds it
// open: its folder, while it is still the one made (its identity), is emptied through a descriptor
// of it, no link followed, and, where the creation made it, removed. What was at the path before, a
// missing path or an empty directory, is then there again. Without an identity nothing is removed.
void undo_creation(const made_store& made) noexcept;

// An open database behind its guard, or null and the reason. A store just made that goes before
// anyone takes its database is taken out again (undo_creation).
struct store_opening {
    store_opening() = default;
    explicit store_opening(std::string reason) : failure(std::move(reason)) {}
    store_opening(store_opening&&) noexcept = default;
    store_opening& operator=(store_opening&&) noexcept = default;
    ~store_opening();

    std::unique_ptr<guarded_database, database_disposal> db;
    std::string failure;
    // Where the store was made, by a creation; no folder for an opened one.
    made_store made_at;
};

// The options every store is opened with, made by the open or creation (`create`) that uses them.
rocksdb::Options store_options(bool create);

// The store at `path`. A path that RocksDB cannot open as a database, or a database that records
// no schema, holds no store; a store locked by a writer cannot be opened for writing. An open that
// finds gone a file it found named, as a writer's flush or compaction leaves one, or during which
// the writer recorded such a change, starts again, a bounded number of times; the files it reads
// are held open meanwhile, so that a writer's deletions seldom spoil it.
store_opening open_store(const std::string& path, bool read_only);

// A new store at `path`, a missing or empty directory, that records `schema` as its schema. Made
// beside, it is made in a hidden directory beside `path` (".NAME.kestrum-creating-..."), closed,
// renamed onto `path` and opened again, so a kill at any moment leaves `path` as it was or holding
// the whole store; a kill may leave the hidden directory behind, which no later creation minds. A
// failure after the rename (the open again, memory that runs out), or the store let go untaken,
// takes the store out of `path` again (undo_creation). A mount point, or a parent directory that
// takes no new entry, is refused with the reason. Every failure names `path`, never the hidden
// directory; memory that runs out is "memory ran out". Made in place, `path` must be an existing
// empty directory that holds no store that stopped in this process: the store is made in it,
// through that path alone, and returned as first opened; a failure, or the store let go untaken,
// leaves the directory empty (see undo_creation).
store_opening create_store(const std::string& path, const schema_definition& schema, store_creation creation);

// Where a store made at `path` goes: `path` as given, without trailing slashes, so that a short path
// to a deep folder (through /proc/self/fd/N) stays short; the real path of the folder it names where
// its last name is a symbolic link, ".", or "..", so that the store replaces the empty directory a
// link points to rather than the link. A bare name's folder is "." (see folder_of).
std::filesystem::path place_of(const std::string& path);

// The folder that takes the entry of `place` and is synced: its parent path, "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& place);

} // namespace kestrum::impl
