#pragma once

// The one way into a store's database. RocksDB is not exception-safe: a write that throws (memory
// running out, most often) leaves its write thread so that the next flush or close waits for ever,
// a read that throws leaves the thread's cached version marked in use, and a read-only iterator
// that could not be made keeps a reference that the close then trips over. A database whose call
// threw, writable or read-only, is therefore stopped: it is never called again, nor closed, nor
// deleted; every later call it would pass on throws kestrum::exception with the reason, and the
// database, its lock with it, is left to the process's end. Nor is RocksDB cancellation-safe: each
// call runs with the thread's cancellation held off and never acts on one: a cancellation acts only
// at the entry of the public call the database is reached from.
//
// The guard holds the database and offers only the calls the library makes of it: point reads,
// iterators (whose steps run guarded too), writes of a batch, and the library's own flush and close
// through `with_database`. Nothing else of the database is handed out.

#include "threads/forced_unwind.h"
#include "kestrum/library_call.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include <sys/types.h>

namespace kestrum::impl {

class guarded_database {
public:
    // Takes `db` over, and `env`, which it was opened with, to outlive it.
    guarded_database(rocksdb::DB* db, bool read_only, std::shared_ptr<rocksdb::Env> env = {});
    guarded_database(const guarded_database&) = delete;
    guarded_database& operator=(const guarded_database&) = delete;
    // Deletes the database, which must not have stopped.
    ~guarded_database();

    // Throws the reason once the database stopped.
    void check_running() const;
    // Stops the database for an error of the library's own, `what`, which no later call may meet.
    void stop_for_internal_error(const char* what) const noexcept;
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

    // Flushes and compacts a writable database and closes it: the first step's failure, if any.
    rocksdb::Status finish();

    // Runs `call`, a call into RocksDB, with the thread's cancellation held off: what reaches the
    // database from a public call is part of that call and never ends it midway. What it throws
    // stops the database and is thrown as the stop's reason.
    template <typename Call>
    decltype(auto) guarded(Call call) const {
        const held_cancellation held;
        check_running();
        try {
            return call();
        } catch (const std::bad_alloc&) {
            stop(nullptr);
        } catch (const std::exception& e) {
            stop(e.what());
        } catch (...) {
            // A forced unwind is never raised while cancellation is held off, and never swallowed.
            pass_on_forced_unwind();
            stop("an exception of an unknown type");
        }
    }

    // A RocksDB iterator of this database, kept with it for the process's life once it stopped.
    struct kept_iterator {
        std::unique_ptr<rocksdb::Iterator> iterator;
        kept_iterator* next = nullptr;
    };
    void keep(std::unique_ptr<kept_iterator> iterator) const noexcept;

    // Runs `call` with the database itself, `guarded`: for the library's flush and close.
    template <typename Call>
    decltype(auto) with_database(Call call) const {
        return guarded([&]() -> decltype(auto) { return call(*db_); });
    }

    // The record under `key`, into `value`: RocksDB's status.
    rocksdb::Status get(const rocksdb::ReadOptions& options, const rocksdb::Slice& key, std::string* value) const;
    // An iterator of the records whose steps run guarded.
    std::unique_ptr<rocksdb::Iterator> new_iterator(const rocksdb::ReadOptions& options) const;
    // Writes `batch` through the write-ahead log: RocksDB's status (a read-only database refuses).
    rocksdb::Status write(rocksdb::WriteBatch& batch) const;

private:
    // Marks the database stopped for `cause` (memory running out, when null) and throws the reason.
    [[noreturn]] void stop(const char* cause) const;
    // Marks the database stopped, the reason being `cause` between `before` and `after` (memory
    // running out, when `cause` is null).
    void mark_stopped(const char* before, const char* cause, const char* after) const noexcept;
    [[noreturn]] void throw_reason() const;

    rocksdb::DB* db_;
    bool read_only_;
    std::shared_ptr<rocksdb::Env> env_;
    mutable std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_;
    // Why the database stopped, when it was not memory running out.
    mutable std::string cause_;
    mutable kept_iterator* kept_iterators_ = nullptr;
    mutable const guarded_database* next_stopped_ = nullptr;
    // The device and inode of the database's folder, as it was opened; none when it could not be told.
    std::pair<dev_t, ino_t> folder_{};

    friend bool stopped_in_this_process(const std::string& path);
};

// Closes the database and deletes it, quietly; a database that stopped, or stops meanwhile, is
// kept for the process's life instead.
void dispose(guarded_database* db) noexcept;

// Whether the folder at `path`, however it is spelled, holds a writable database of this process
// that stopped, which keeps its lock to the process's end. A read-only database holds no lock.
bool stopped_in_this_process(const std::string& path);

struct database_disposal {
    void operator()(guarded_database* db) const noexcept { dispose(db); }
};

} // namespace kestrum::impl
