#include "store/guarded_database.h"

#include "kestrum/exception.h"

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <new>

namespace kestrum::impl {

namespace {

// The databases that stopped, reachable to the process's end (and so never taken for leaks):
// linked through themselves, since memory may have run out.
std::mutex kept_databases_mutex;
guarded_database* kept_databases = nullptr;

// An iterator whose steps run guarded. Its RocksDB iterator is deleted with it while the database
// runs, and kept with the database once it stopped.
class guarded_iterator : public rocksdb::Iterator {
public:
    guarded_iterator(guarded_database& db, std::unique_ptr<guarded_database::kept_iterator> inner)
        : db_(db), inner_(std::move(inner)) {}
    guarded_iterator(const guarded_iterator&) = delete;
    guarded_iterator& operator=(const guarded_iterator&) = delete;
    ~guarded_iterator() override {
        if (db_.stopped()) {
            db_.keep(std::move(inner_));
        }
    }

    bool Valid() const override { return iterator().Valid(); }
    void SeekToFirst() override { db_.guarded([&] { iterator().SeekToFirst(); }); }
    void SeekToLast() override { db_.guarded([&] { iterator().SeekToLast(); }); }
    void Seek(const rocksdb::Slice& target) override { db_.guarded([&] { iterator().Seek(target); }); }
    void SeekForPrev(const rocksdb::Slice& target) override { db_.guarded([&] { iterator().SeekForPrev(target); }); }
    void Next() override { db_.guarded([&] { iterator().Next(); }); }
    void Prev() override { db_.guarded([&] { iterator().Prev(); }); }
    rocksdb::Slice key() const override { return iterator().key(); }
    rocksdb::Slice value() const override { return iterator().value(); }
    rocksdb::Status status() const override { return iterator().status(); }

private:
    rocksdb::Iterator& iterator() const { return *inner_->iterator; }

    guarded_database& db_;
    std::unique_ptr<guarded_database::kept_iterator> inner_;
};

} // namespace

guarded_database::guarded_database(rocksdb::DB* db, bool read_only, std::shared_ptr<rocksdb::Env> env)
    : rocksdb::StackableDB(db), read_only_(read_only), env_(std::move(env)) {}

void guarded_database::check_running() const {
    if (stopped()) {
        throw_reason();
    }
}

void guarded_database::throw_reason() const {
    const std::lock_guard lock(mutex_);
    const std::string cause = cause_.empty() ? "memory ran out" : "RocksDB threw \"" + cause_ + "\"";
    throw exception("The store stopped after " + cause +
                    ": its last edit may have been written; only a new process can open it again");
}

void guarded_database::stop() {
    {
        const std::lock_guard lock(mutex_);
        if (!stopped()) {
            // Memory running out, the common cause, is said without a copy of its text.
            try {
                try {
                    throw;
                } catch (const std::bad_alloc&) {
                } catch (const std::exception& e) {
                    cause_ = e.what();
                } catch (...) {
                    cause_ = "an exception of an unknown type";
                }
            } catch (const std::bad_alloc&) {
                cause_.clear();
            }
            stopped_.store(true, std::memory_order_release);
        }
    }
    throw_reason();
}

void guarded_database::keep(std::unique_ptr<kept_iterator> iterator) noexcept {
    const std::lock_guard lock(mutex_);
    iterator->next = kept_iterators_;
    kept_iterators_ = iterator.release();
}

rocksdb::Status guarded_database::finish() {
    rocksdb::Status status;
    if (!read_only_) {
        rocksdb::FlushOptions flush;
        flush.wait = true;
        flush.allow_write_stall = true;
        status = Flush(flush);
        if (status.ok()) {
            status = CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
        }
    }
    rocksdb::Status closed = Close();
    if (!status.ok()) {
        closed.PermitUncheckedError();
        return status;
    }
    return closed;
}

rocksdb::Status guarded_database::Get(const rocksdb::ReadOptions& options, rocksdb::ColumnFamilyHandle* family,
                                      const rocksdb::Slice& key, rocksdb::PinnableSlice* value) {
    return guarded([&] { return StackableDB::Get(options, family, key, value); });
}

rocksdb::Iterator* guarded_database::NewIterator(const rocksdb::ReadOptions& options,
                                                 rocksdb::ColumnFamilyHandle* family) {
    auto kept = std::make_unique<kept_iterator>();
    kept_iterator& inner = *kept;
    auto outer = std::make_unique<guarded_iterator>(*this, std::move(kept));
    guarded([&] { inner.iterator.reset(StackableDB::NewIterator(options, family)); });
    return outer.release();
}

rocksdb::Status guarded_database::Write(const rocksdb::WriteOptions& options, rocksdb::WriteBatch* batch) {
    return guarded([&] { return StackableDB::Write(options, batch); });
}

rocksdb::Status guarded_database::Flush(const rocksdb::FlushOptions& options, rocksdb::ColumnFamilyHandle* family) {
    return guarded([&] { return StackableDB::Flush(options, family); });
}

rocksdb::Status guarded_database::CompactRange(const rocksdb::CompactRangeOptions& options,
                                               rocksdb::ColumnFamilyHandle* family, const rocksdb::Slice* begin,
                                               const rocksdb::Slice* end) {
    return guarded([&] { return StackableDB::CompactRange(options, family, begin, end); });
}

rocksdb::Status guarded_database::Close() {
    return guarded([&] { return StackableDB::Close(); }, true);
}

void dispose(guarded_database* db) noexcept {
    if (db == nullptr) {
        return;
    }
    if (!db->stopped()) {
        try {
            db->finish().PermitUncheckedError();
        } catch (...) {
            // A close that threw stopped the database, which is kept below.
        }
    }
    if (!db->stopped()) {
        delete db;
        return;
    }
    const std::lock_guard lock(kept_databases_mutex);
    db->next_kept_ = kept_databases;
    kept_databases = db;
}

} // namespace kestrum::impl
