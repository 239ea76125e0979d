#pragma once

// The one way into a store's database. RocksDB is not exception-safe: a write that throws (memory
// running out, most often) leaves its write thread so that the next flush or close waits for ever,
// and a read that throws leaves the thread's cached version marked in use. A writable database
// whose call threw is therefore stopped: it is never called again, nor closed, nor deleted; every
// later call throws kestrum::exception with the reason, and the database, its lock with it, is
// left to the process's end. A read-only database keeps no such state: its reads pass what they
// throw on and it stays in use. A close that throws stops either kind.

#include <rocksdb/utilities/stackable_db.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace kestrum::impl {

class guarded_database : public rocksdb::StackableDB {
public:
    // Takes `db` over, and `env`, which it was opened with, to outlive it.
    guarded_database(rocksdb::DB* db, bool read_only, std::shared_ptr<rocksdb::Env> env = {});

    // Throws the reason once the database stopped.
    void check_running() const;
    bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }

    // Flushes and compacts a writable database and closes it: the first step's failure, if any.
    rocksdb::Status finish();

    using rocksdb::StackableDB::Get;
    rocksdb::Status Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* family,
                        const rocksdb::Slice& key, rocksdb::PinnableSlice* value) override;
    using rocksdb::StackableDB::NewIterator;
    rocksdb::Iterator* NewIterator(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* family) override;
    rocksdb::Status Write(const rocksdb::WriteOptions& options, rocksdb::WriteBatch* batch) override;
    using rocksdb::StackableDB::Flush;
    rocksdb::Status Flush(const rocksdb::FlushOptions& options, rocksdb::ColumnFamilyHandle* family) override;
    using rocksdb::StackableDB::CompactRange;
    rocksdb::Status CompactRange(const rocksdb::CompactRangeOptions& options, rocksdb::ColumnFamilyHandle* family,
                                 const rocksdb::Slice* begin, const rocksdb::Slice* end) override;
    rocksdb::Status Close() override;

    // Runs `call`, a call into RocksDB. What it throws stops a writable database (always, with
    // `always_stops`) and is thrown as the stop's reason; otherwise it is thrown as it is.
    template <typename Call>
    decltype(auto) guarded(Call call, bool always_stops = false) {
        check_running();
        try {
            return call();
        } catch (...) {
            if (!read_only_ || always_stops) {
                stop();
            }
            throw;
        }
    }

    // A RocksDB iterator of this database, kept with it for the process's life once it stopped.
    struct kept_iterator {
        std::unique_ptr<rocksdb::Iterator> iterator;
        kept_iterator* next = nullptr;
    };
    void keep(std::unique_ptr<kept_iterator> iterator) noexcept;

private:
    // Marks the database stopped for the exception in flight and throws the reason instead.
    [[noreturn]] void stop();
    [[noreturn]] void throw_reason() const;

    bool read_only_;
    std::shared_ptr<rocksdb::Env> env_;
    std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_;
    // What the call that stopped the database threw, when it was not memory running out.
    std::string cause_;
    kept_iterator* kept_iterators_ = nullptr;
    guarded_database* next_kept_ = nullptr;

    friend void dispose(guarded_database* db) noexcept;
};

// Closes the database and deletes it, quietly; a database that stopped, or stops meanwhile, is
// kept for the process's life instead.
void dispose(guarded_database* db) noexcept;

struct database_disposal {
    void operator()(guarded_database* db) const noexcept { dispose(db); }
};

} // namespace kestrum::impl
