#pragma once

// The cursors open on one database, so that its owner can close it while they live: RocksDB
// requires every iterator gone before its database, so closing takes each cursor's iterator first
// and leaves the cursor refusing every later use with "The store is closed". Readers on several
// threads make and drop cursors at once; closing needs the database to itself.

#include <memory>
#include <mutex>
#include <string>

#include <rocksdb/iterator.h>
#include <rocksdb/slice.h>

namespace kestrum::impl {

class guarded_database;
class open_cursors;

// What a cursor holds of its database, at a place of its own that stays put when the cursor moves.
struct cursor_hold {
    // Entered among `cursors` when they are given.
    cursor_hold(const guarded_database* database, open_cursors* cursors);
    cursor_hold(const cursor_hold&) = delete;
    cursor_hold& operator=(const cursor_hold&) = delete;
    ~cursor_hold();

    const guarded_database* database;
    // Null once the database is closed, or for a database whose owner closes none under its cursors.
    open_cursors* cursors;
    // The first key past the cursor's prefix, where the iterator stops without reading on.
    std::string past;
    rocksdb::Slice past_slice;
    std::unique_ptr<rocksdb::Iterator> iterator;
    // The database was closed under the cursor.
    bool closed = false;
    cursor_hold* previous = nullptr;
    cursor_hold* next = nullptr;
};

class open_cursors {
public:
    open_cursors() = default;
    open_cursors(const open_cursors&) = delete;
    open_cursors& operator=(const open_cursors&) = delete;
    // Closes every cursor still open, before the database goes.
    ~open_cursors();

    void enter(cursor_hold& hold);
    void leave(cursor_hold& hold) noexcept;
    // Deletes the iterator of every cursor open, which from then on refuses every use.
    void close() noexcept;

private:
    std::mutex mutex_;
    cursor_hold* first_ = nullptr;
};

} // namespace kestrum::impl
