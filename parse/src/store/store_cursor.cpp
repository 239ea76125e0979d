#include "kestrum/exception.h"
#include "kestrum/rocksdb_views.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

namespace kestrum::impl {

namespace {

rocksdb::Slice slice_of(std::string_view text) { return rocksdb::Slice(text.data(), text.size()); }

std::string_view view_of(const rocksdb::Slice& slice) { return std::string_view(slice.data(), slice.size()); }

} // namespace

void store_cursor::iterator_deleter::operator()(rocksdb::Iterator* iterator) const noexcept { delete iterator; }

store_cursor::store_cursor() noexcept = default;

store_cursor::store_cursor(rocksdb::DB* db, std::string prefix, const std::string& target)
    : db_(db), prefix_(std::move(prefix)) {
    if (db_ == nullptr) {
        return;
    }
    iterator_.reset(db_->NewIterator(rocksdb::ReadOptions()));
    iterator_->Seek(target);
    settle();
}

store_cursor::store_cursor(const store_cursor& other) : db_(other.db_), prefix_(other.prefix_) {
    if (other.at_end()) {
        return;
    }
    iterator_.reset(db_->NewIterator(rocksdb::ReadOptions()));
    iterator_->Seek(slice_of(other.key()));
    settle();
    if (!at_end() && key() != other.key()) {
        release();
    }
}

store_cursor& store_cursor::operator=(const store_cursor& other) {
    if (this != &other) {
        *this = store_cursor(other);
    }
    return *this;
}

store_cursor::store_cursor(store_cursor&& other) noexcept = default;
store_cursor& store_cursor::operator=(store_cursor&& other) noexcept = default;
store_cursor::~store_cursor() = default;

std::string_view store_cursor::key() const { return view_of(iterator_->key()); }

std::string_view store_cursor::key_text() const { return key().substr(prefix_.size()); }

std::string_view store_cursor::value() const { return view_of(iterator_->value()); }

void store_cursor::next() {
    if (iterator_) {
        iterator_->Next();
        settle();
    }
}

void store_cursor::release() noexcept { iterator_.reset(); }

bool store_cursor::operator==(const store_cursor& other) const {
    if (at_end() || other.at_end()) {
        return at_end() && other.at_end();
    }
    return key() == other.key();
}

// Lets go of the RocksDB iterator once it has left the prefix; an iterator that stopped on an
// error is reported rather than taken for the end of the data.
void store_cursor::settle() {
    if (iterator_->Valid()) {
        if (!iterator_->key().starts_with(prefix_)) {
            release();
        }
        return;
    }
    const rocksdb::Status status = iterator_->status();
    release();
    if (!status.ok()) {
        throw exception(status.ToString());
    }
}

bool store_contains(rocksdb::DB* db, const std::string& key) {
    std::string value;
    const rocksdb::Status status = db->Get(rocksdb::ReadOptions(), key, &value);
    if (status.IsNotFound()) {
        return false;
    }
    if (!status.ok()) {
        throw exception(status.ToString());
    }
    return true;
}

std::uint64_t key_number(std::string_view text) {
    return std::stoull(std::string(text.substr(0, text.find('|'))), nullptr, 16);
}

} // namespace kestrum::impl
