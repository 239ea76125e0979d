#include "store/guarded_database.h"

#include "kestrum/exception.h"

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/transaction_log.h>

#include <sys/stat.h>

namespace kestrum::impl {

namespace {

// The databases that stopped, reachable to the process's end (and so never taken for leaks):
// linked through themselves, since memory may have run out.
std::mutex stopped_databases_mutex;
const guarded_database* stopped_databases = nullptr;

// The databases kept open for the process's life, since iterators or snapshots were still handed
// out when their owner went: linked through themselves, as the stopped ones are.
std::mutex kept_open_mutex;
const guarded_database* kept_open = nullptr;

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
    const guarded_database::handed_iterator handed_{db_};
    std::unique_ptr<guarded_database::kept_iterator> inner_;
};

// A log iterator whose steps run guarded.
class guarded_log_iterator : public rocksdb::TransactionLogIterator {
public:
    guarded_log_iterator(const guarded_database& db, std::unique_ptr<rocksdb::TransactionLogIterator> inner)
        : db_(db), inner_(std::move(inner)) {}
    guarded_log_iterator(const guarded_log_iterator&) = delete;
    guarded_log_iterator& operator=(const guarded_log_iterator&) = delete;
    ~guarded_log_iterator() override {
        const held_cancellation held;
        inner_.reset();
    }

    bool Valid() override { return db_.guarded([&] { return inner_->Valid(); }); }
    void Next() override { db_.guarded([&] { inner_->Next(); }); }
    rocksdb::Status status() override { return db_.guarded([&] { return inner_->status(); }); }
    rocksdb::BatchResult GetBatch() override { return db_.guarded([&] { return inner_->GetBatch(); }); }

private:
    const guarded_database& db_;
    const guarded_database::handed_iterator handed_{db_};
    std::unique_ptr<rocksdb::TransactionLogIterator> inner_;
};

} // namespace

guarded_database::guarded_database(rocksdb::DB* db, bool read_only, std::shared_ptr<rocksdb::Env> env)
    : db_(db), default_family_(db->DefaultColumnFamily()), read_only_(read_only), env_(std::move(env)) {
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
    const std::string cause = cause_.empty() ? "memory ran out" : "RocksDB threw \"" + cause_ + "\"";
    throw exception("The store stopped after " + cause +
                    ": its last edit may have been written; only a new process can open it again");
}

void guarded_database::stop(const char* cause) const {
    {
        const std::lock_guard lock(mutex_);
        if (!stopped()) {
            // Memory running out, the common cause, is said without a copy of its text.
            try {
                cause_ = cause == nullptr ? "" : cause;
            } catch (const std::bad_alloc&) {
                cause_.clear();
            }
            stopped_.store(true, std::memory_order_release);
            const std::lock_guard stopped_lock(stopped_databases_mutex);
            next_stopped_ = stopped_databases;
            stopped_databases = this;
        }
    }
    throw_reason();
}

void guarded_database::keep(std::unique_ptr<kept_iterator> iterator) const noexcept {
    const std::lock_guard lock(mutex_);
    iterator->next = kept_iterators_;
    kept_iterators_ = iterator.release();
}

guarded_database::handed_iterator::handed_iterator(const guarded_database& db) noexcept : db_(db) {
    db_.iterators_handed_out_.fetch_add(1, std::memory_order_relaxed);
}

guarded_database::handed_iterator::~handed_iterator() {
    db_.iterators_handed_out_.fetch_sub(1, std::memory_order_relaxed);
}

bool guarded_database::handed_out(long owned) const noexcept {
    return iterators_handed_out_.load(std::memory_order_relaxed) > owned ||
           snapshots_handed_out_.load(std::memory_order_relaxed) > 0;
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
rocksdb::Iterator* guarded_database::NewIterator(const rocksdb::ReadOptions& options,
                                                 rocksdb::ColumnFamilyHandle* family) {
    check_running();
    auto kept = std::make_unique<kept_iterator>();
    kept_iterator& inner = *kept;
    auto outer = std::make_unique<guarded_iterator>(*this, std::move(kept));
    guarded([&] { inner.iterator.reset(db_->NewIterator(options, family)); });
    return outer.release();
}

rocksdb::Status guarded_database::NewIterators(const rocksdb::ReadOptions& options,
                                               const std::vector<rocksdb::ColumnFamilyHandle*>& families,
                                               std::vector<rocksdb::Iterator*>* iterators) {
    check_running();
    std::vector<std::unique_ptr<guarded_iterator>> outer;
    std::vector<kept_iterator*> inner;
    outer.reserve(families.size());
    inner.reserve(families.size());
    for (std::size_t i = 0; i < families.size(); ++i) {
        auto kept = std::make_unique<kept_iterator>();
        inner.push_back(kept.get());
        outer.push_back(std::make_unique<guarded_iterator>(*this, std::move(kept)));
    }
    std::vector<rocksdb::Iterator*> made;
    made.reserve(families.size());
    iterators->clear();
    iterators->reserve(families.size());
    // Those made before a failure part-way go to their places too, and with them to the stopped
    // database when the places go.
    const auto take_made = [&]() noexcept {
        for (std::size_t i = 0; i < made.size() && i < inner.size(); ++i) {
            inner[i]->iterator.reset(made[i]);
        }
    };
    const rocksdb::Status status = guarded([&] {
        rocksdb::Status made_status;
        try {
            made_status = db_->NewIterators(options, families, &made);
        } catch (...) {
            take_made();
            throw;
        }
        take_made();
        return made_status;
    });
    if (status.ok()) {
        for (std::unique_ptr<guarded_iterator>& iterator : outer) {
            iterators->push_back(iterator.release());
        }
    }
    return status;
}

rocksdb::Status guarded_database::GetUpdatesSince(rocksdb::SequenceNumber sequence,
                                                  std::unique_ptr<rocksdb::TransactionLogIterator>* iterator,
                                                  const rocksdb::TransactionLogIterator::ReadOptions& options) {
    std::unique_ptr<rocksdb::TransactionLogIterator> inner;
    const rocksdb::Status status = guarded([&] { return db_->GetUpdatesSince(sequence, &inner, options); });
    if (inner) {
        *iterator = std::make_unique<guarded_log_iterator>(*this, std::move(inner));
    }
    return status;
}

const rocksdb::Snapshot* guarded_database::GetSnapshot() {
    const rocksdb::Snapshot* snapshot = guarded([&] { return db_->GetSnapshot(); });
    if (snapshot != nullptr) {
        snapshots_handed_out_.fetch_add(1, std::memory_order_relaxed);
    }
    return snapshot;
}

// Called from destructors (RocksDB's ManagedSnapshot among them): never throws.
void guarded_database::ReleaseSnapshot(const rocksdb::Snapshot* snapshot) {
    if (snapshot == nullptr) {
        return;
    }
    snapshots_handed_out_.fetch_sub(1, std::memory_order_relaxed);
    // A release, which a destructor may make, never unwinds on a cancellation.
    const held_cancellation held;
    if (stopped()) {
        return;
    }
    try {
        guarded([&] { db_->ReleaseSnapshot(snapshot); });
    } catch (const std::exception&) {
        // The database stopped, and keeps the snapshot.
    }
}

void dispose(guarded_database* db) noexcept {
    if (db == nullptr) {
        return;
    }
    if (!db->stopped() && db->handed_out(0)) {
        const std::lock_guard lock(kept_open_mutex);
        db->next_kept_open_ = kept_open;
        kept_open = db;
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
