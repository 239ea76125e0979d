#include "store/guarded_database.h"

#include "kestrum/exception.h"

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <sys/stat.h>

namespace kestrum::impl {

namespace {

// The databases that stopped, reachable to the process's end (and so never taken for leaks):
// linked through themselves, since memory may have run out.
std::mutex stopped_databases_mutex;
const guarded_database* stopped_databases = nullptr;

// An iterator whose steps run guarded. Its RocksDB iterator is deleted with it while the database
// runs. Once the database stopped, the RocksDB iterator goes to the database to be kept (at the
// latest when a step of its own stopped it), and every later use throws the reason.
class guarded_iterator : public rocksdb::Iterator {
public:
    guarded_iterator(const guarded_database& db, std::unique_ptr<guarded_database::kept_iterator> inner)
        : db_(db), inner_(std::move(inner)) {}
    guarded_iterator(const guarded_iterator&) = delete;
    guarded_iterator& operator=(const guarded_iterator&) = delete;
    // RocksDB's iterator is deleted here, with cancellation held off, rather than after the body.
    ~guarded_iterator() override {
        const held_cancellation held;
        let_go_if_stopped();
        inner_.reset();
    }

    bool Valid() const override { return iterator().Valid(); }
    void SeekToFirst() override { step([](rocksdb::Iterator& it) { it.SeekToFirst(); }); }
    void SeekToLast() override { step([](rocksdb::Iterator& it) { it.SeekToLast(); }); }
    void Seek(const rocksdb::Slice& target) override { step([&](rocksdb::Iterator& it) { it.Seek(target); }); }
    void SeekForPrev(const rocksdb::Slice& target) override {
        step([&](rocksdb::Iterator& it) { it.SeekForPrev(target); });
    }
    void Next() override { step([](rocksdb::Iterator& it) { it.Next(); }); }
    void Prev() override { step([](rocksdb::Iterator& it) { it.Prev(); }); }
    rocksdb::Slice key() const override { return iterator().key(); }
    rocksdb::Slice value() const override { return iterator().value(); }
    rocksdb::Status status() const override { return iterator().status(); }

private:
    rocksdb::Iterator& iterator() const {
        db_.check_running();
        return *inner_->iterator;
    }

    template <typename Step>
    void step(Step move) {
        try {
            rocksdb::Iterator& it = iterator();
            db_.guarded([&] { move(it); });
        } catch (...) {
            // Whatever the step threw, an iterator of a stopped database is never stepped again.
            let_go_if_stopped();
            throw;
        }
    }

    void let_go_if_stopped() noexcept {
        if (inner_ && inner_->iterator && db_.stopped()) {
            db_.keep(std::move(inner_));
        }
    }

    const guarded_database& db_;
    std::unique_ptr<guarded_database::kept_iterator> inner_;
};

} // namespace

guarded_database::guarded_database(rocksdb::DB* db, bool read_only, std::shared_ptr<rocksdb::Env> env)
    : db_(db), read_only_(read_only), env_(std::move(env)) {
    struct stat folder {};
    if (::stat(db_->GetName().c_str(), &folder) == 0) {
        folder_ = {folder.st_dev, folder.st_ino};
    }
}

guarded_database::~guarded_database() {
    const held_cancellation held;
    delete db_;
    env_.reset();
}

void guarded_database::check_running() const {
    if (stopped()) {
        throw_reason();
    }
}

void guarded_database::throw_reason() const {
    const std::lock_guard lock(mutex_);
    const std::string cause = cause_.empty() ? "memory ran out" : cause_;
    throw exception("The store stopped after " + cause +
                    ": its last edit may have been written; only a new process can open it again");
}

void guarded_database::stop(const char* cause) const {
    mark_stopped("RocksDB threw \"", cause, "\"");
    throw_reason();
}

void guarded_database::stop_for_internal_error(const char* what) const noexcept {
    mark_stopped("an internal error: ", what, "");
}

void guarded_database::mark_stopped(const char* before, const char* cause, const char* after) const noexcept {
    const std::lock_guard lock(mutex_);
    if (stopped()) {
        return;
    }
    // Memory running out, the common cause, is said without a copy of its text.
    try {
        cause_ = cause == nullptr ? "" : std::string(before) + cause + after;
    } catch (const std::bad_alloc&) {
        cause_.clear();
    }
    stopped_.store(true, std::memory_order_release);
    const std::lock_guard stopped_lock(stopped_databases_mutex);
    next_stopped_ = stopped_databases;
    stopped_databases = this;
}

void guarded_database::keep(std::unique_ptr<kept_iterator> iterator) const noexcept {
    const std::lock_guard lock(mutex_);
    iterator->next = kept_iterators_;
    kept_iterators_ = iterator.release();
}

rocksdb::Status guarded_database::finish() {
    return with_database([&](rocksdb::DB& db) {
        rocksdb::Status status;
        if (!read_only_) {
            rocksdb::FlushOptions flush;
            flush.wait = true;
            flush.allow_write_stall = true;
            status = db.Flush(flush);
            if (status.ok()) {
                status = db.CompactRange(rocksdb::CompactRangeOptions(), nullptr, nullptr);
            }
        }
        rocksdb::Status closed = db.Close();
        if (!status.ok()) {
            closed.PermitUncheckedError();
            return status;
        }
        return closed;
    });
}

// The iterator's place is made before RocksDB's iterator, so that no allocation stands between
// RocksDB's making it and its owner.
std::unique_ptr<rocksdb::Iterator> guarded_database::new_iterator(const rocksdb::ReadOptions& options) const {
    check_running();
    auto kept = std::make_unique<kept_iterator>();
    kept_iterator& inner = *kept;
    auto outer = std::make_unique<guarded_iterator>(*this, std::move(kept));
    guarded([&] { inner.iterator.reset(db_->NewIterator(options)); });
    return outer;
}

rocksdb::Status guarded_database::get(const rocksdb::ReadOptions& options, const rocksdb::Slice& key,
                                      std::string* value) const {
    return guarded([&] { return db_->Get(options, key, value); });
}

rocksdb::Status guarded_database::write(rocksdb::WriteBatch& batch) const {
    return guarded([&] { return db_->Write(rocksdb::WriteOptions(), &batch); });
}

void dispose(guarded_database* db) noexcept {
    if (db == nullptr) {
        return;
    }
    const held_cancellation held;
    if (!db->stopped()) {
        try {
            db->finish().PermitUncheckedError();
        } catch (const std::exception&) {
            // A close that threw stopped the database, which is kept below. Nothing else is thrown
            // through the guard, and no cancellation while it is held off.
        }
    }
    // A database that stopped stays where stop() put it.
    if (!db->stopped()) {
        delete db;
    }
}

bool stopped_in_this_process(const std::string& path) {
    struct stat folder {};
    if (::stat(path.c_str(), &folder) != 0) {
        return false;
    }
    const std::lock_guard lock(stopped_databases_mutex);
    for (const guarded_database* db = stopped_databases; db != nullptr; db = db->next_stopped_) {
        if (!db->read_only_ && db->folder_ == std::pair{folder.st_dev, folder.st_ino}) {
            return true;
        }
    }
    return false;
}

} // namespace kestrum::impl
