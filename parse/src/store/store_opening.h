#pragma once

// How a storage comes by its database: an existing store is opened without ever being made, and a
// new one is made only where nothing is lost by it, whole or not at all. Neither leaves a trace on
// the file system when it fails.

#include "store/guarded_database.h"

#include <filesystem>
#include <memory>
#include <string>

namespace kestrum {
class schema_definition;
enum class store_creation;
} // namespace kestrum

namespace kestrum::impl {

// An open database behind its guard, or null and the reason. A store made in place that goes
// before anyone takes its database is removed from its folder, which is left empty.
struct store_opening {
    store_opening() = default;
    explicit store_opening(std::string reason) : failure(std::move(reason)) {}
    store_opening(store_opening&&) noexcept = default;
    store_opening& operator=(store_opening&&) noexcept = default;
    ~store_opening();

    std::unique_ptr<guarded_database, database_disposal> db;
    std::string failure;
    // The folder the store was made in, in place; empty otherwise.
    std::string made_in_place;
};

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
// mount point, or a parent directory that takes no new entry, is refused with the reason. Every
// failure names `path`, never the hidden directory. Made in place, `path` must be an existing empty
// directory: the store is made in it, through that path alone, and returned as first opened; a
// failure, or the store let go untaken, leaves the directory empty (see empty_folder).
store_opening create_store(const std::string& path, const schema_definition& schema, store_creation creation);

// Removes every entry of the directory `folder`, and what entries that are directories hold,
// reached through the directory's descriptor alone: no link is followed and no name outside it
// resolved. What cannot be removed is left.
void empty_folder(const std::string& folder) noexcept;

// Where a store made at `path` goes: `path` as given, without trailing slashes, so that a short path
// to a deep folder (through /proc/self/fd/N) stays short; the real path of the folder it names where
// its last name is a symbolic link, ".", or "..", so that the store replaces the empty directory a
// link points to rather than the link. A bare name's folder is "." (see folder_of).
std::filesystem::path place_of(const std::string& path);

// The folder that takes the entry of `place` and is synced: its parent path, "." for a bare name.
std::filesystem::path folder_of(const std::filesystem::path& place);

} // namespace kestrum::impl
