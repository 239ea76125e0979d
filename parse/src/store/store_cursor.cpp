#include "kestrum/exception.h"
#include "kestrum/rocksdb_views.h"
#include "store/closed_store.h"
#include "store/pending_writes.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <charconv>
#include <stdexcept>

namespace kestrum::impl {

namespace {

std::string_view view_of(const rocksdb::Slice& slice) { return std::string_view(slice.data(), slice.size()); }

} // namespace

struct store_cursor::iteration_bound {
    std::string past;
    rocksdb::Slice slice;
};

void store_cursor::iterator_deleter::operator()(rocksdb::Iterator* iterator) const noexcept { delete iterator; }

void store_cursor::bound_deleter::operator()(iteration_bound* bound) const noexcept { delete bound; }

store_cursor::store_cursor() noexcept = default;

store_cursor::store_cursor(rocksdb::DB* db, std::string prefix, const std::string& target,
                           const pending_writes* overlay)
    : db_(db), prefix_(std::move(prefix)) {
    if (db_ == nullptr) {
        throw exception(closed_store);
    }
    // An overlay without changes shows the store as it is; the plain walk costs no copy per key.
    if (overlay != nullptr && !overlay->empty()) {
        overlay_ = overlay;
        written_from_ = target;
    }
    rocksdb::ReadOptions options;
    // Every key under the prefix sorts before the prefix with its last byte raised (a prefix
    // ending in 0xff, which the store never uses, goes unbounded).
    if (!prefix_.empty() && static_cast<unsigned char>(prefix_.back()) != 0xff) {
        bound_.reset(new iteration_bound{prefix_, {}});
        ++bound_->past.back();
        bound_->slice = rocksdb::Slice(bound_->past);
        options.iterate_upper_bound = &bound_->slice;
    }
    iterator_.reset(db_->NewIterator(options));
    iterator_->Seek(target);
    settle();
}

store_cursor::store_cursor(const store_cursor& other) : db_(other.db_), prefix_(other.prefix_) {
    if (other.at_end()) {
        return;
    }
    *this = store_cursor(db_, prefix_, std::string(other.key()), other.overlay_);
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

std::string_view store_cursor::key() const { return overlay_ ? std::string_view(key_) : view_of(iterator_->key()); }

std::string_view store_cursor::key_text() const { return key().substr(prefix_.size()); }

std::string_view store_cursor::value() const {
    return written_value_ ? std::string_view(*written_value_) : view_of(iterator_->value());
}

void store_cursor::next() {
    if (!positioned_) {
        return;
    }
    if (overlay_) {
        if (stored_key_here()) {
            iterator_->Next();
        }
        // Past the current key: the smallest text after it is the key with a NUL appended.
        written_from_ = key_;
        written_from_.push_back('\0');
    } else {
        iterator_->Next();
    }
    settle();
}

void store_cursor::release() noexcept {
    iterator_.reset();
    positioned_ = false;
    written_value_.reset();
}

bool store_cursor::operator==(const store_cursor& other) const {
    if (at_end() || other.at_end()) {
        return at_end() && other.at_end();
    }
    return key() == other.key();
}

bool store_cursor::stored_key_here() const {
    return iterator_ && iterator_->Valid() && view_of(iterator_->key()) == key_;
}

// Lets go of the RocksDB iterator once it has left the prefix; an iterator that stopped on an
// error is reported rather than taken for the end of the data.
void store_cursor::settle() {
    if (overlay_) {
        settle_with_overlay();
        return;
    }
    if (iterator_->Valid()) {
        positioned_ = iterator_->key().starts_with(prefix_);
        if (!positioned_) {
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

void store_cursor::settle_with_overlay() {
    while (iterator_->Valid() && overlay_->hides(view_of(iterator_->key()))) {
        iterator_->Next();
    }
    if (!iterator_->Valid() && !iterator_->status().ok()) {
        const rocksdb::Status status = iterator_->status();
        release();
        throw exception(status.ToString());
    }
    const bool stored = iterator_->Valid() && iterator_->key().starts_with(prefix_);
    std::optional<std::string_view> written = overlay_->first_written_from(written_from_);
    if (written && !written->starts_with(prefix_)) {
        written.reset();
    }
    if (!stored && !written) {
        release();
        return;
    }
    if (stored && (!written || view_of(iterator_->key()) <= *written)) {
        key_ = iterator_->key().ToString();
    } else {
        key_ = *written;
    }
    written_value_.reset();
    if (written && *written == key_) {
        written_value_ = overlay_->get(*db_, key_);
    }
    positioned_ = true;
}

bool store_contains(rocksdb::DB* db, const std::string& key) {
    if (db == nullptr) {
        throw exception(closed_store);
    }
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
    const std::string_view digits = text.substr(0, text.find('|'));
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number, 16);
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range("key_number");
    }
    if (error != std::errc() || end == digits.data()) {
        throw std::invalid_argument("key_number");
    }
    return number;
}

} // namespace kestrum::impl
