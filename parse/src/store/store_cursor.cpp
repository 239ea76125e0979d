#include "kestrum/exception.h"
#include "kestrum/rocksdb_views.h"
#include "store/closed_store.h"
#include "store/guarded_database.h"
#include "store/open_cursors.h"
#include "store/pending_writes.h"

#include <rocksdb/iterator.h>
#include <rocksdb/options.h>

#include <charconv>
#include <stdexcept>

// A cursor's making and each of its steps is a walk's step: a public entry when no call is in
// progress, a part of the call that walks otherwise.

namespace kestrum::impl {

namespace {

std::string_view view_of(const rocksdb::Slice& slice) { return std::string_view(slice.data(), slice.size()); }

} // namespace

void store_cursor::hold_deleter::operator()(cursor_hold* hold) const noexcept { delete hold; }

store_cursor::store_cursor() noexcept = default;

store_cursor::store_cursor(const guarded_database* db, std::string prefix, const std::string& target,
                           const pending_writes* overlay, open_cursors* cursors)
    : prefix_(std::move(prefix)) {
    const library_call call;
    if (db == nullptr) {
        throw exception(closed_store);
    }
    hold_.reset(new cursor_hold(db, cursors));
    // An overlay without changes shows the store as it is; the plain walk costs no copy per key.
    if (overlay != nullptr && !overlay->empty()) {
        overlay_ = overlay;
        written_from_ = target;
    }
    rocksdb::ReadOptions options;
    // Every key under the prefix sorts before the prefix with its last byte raised (a prefix
    // ending in 0xff, which the store never uses, goes unbounded).
    if (!prefix_.empty() && static_cast<unsigned char>(prefix_.back()) != 0xff) {
        hold_->past = prefix_;
        ++hold_->past.back();
        hold_->past_slice = rocksdb::Slice(hold_->past);
        options.iterate_upper_bound = &hold_->past_slice;
    }
    hold_->iterator = db->new_iterator(options);
    hold_->iterator->Seek(target);
    settle();
}

store_cursor::store_cursor(const store_cursor& other) : prefix_(other.prefix_) {
    const library_call call;
    other.check_open();
    if (!other.hold_) {
        return;
    }
    if (other.at_end()) {
        hold_.reset(new cursor_hold(other.hold_->database, other.hold_->cursors));
        return;
    }
    *this = store_cursor(other.hold_->database, prefix_, std::string(other.key()), other.overlay_,
                         other.hold_->cursors);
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

void store_cursor::check_open() const {
    if (hold_ && hold_->closed) {
        throw exception(closed_store);
    }
}

bool store_cursor::at_end() const {
    check_open();
    return !positioned_;
}

std::string_view store_cursor::key() const {
    check_open();
    return overlay_ ? std::string_view(key_) : view_of(hold_->iterator->key());
}

std::string_view store_cursor::key_text() const { return key().substr(prefix_.size()); }

std::string_view store_cursor::value() const {
    check_open();
    return written_value_ ? std::string_view(*written_value_) : view_of(hold_->iterator->value());
}

void store_cursor::next() {
    const library_call call;
    check_open();
    if (!positioned_) {
        return;
    }
    if (overlay_) {
        if (stored_key_here()) {
            hold_->iterator->Next();
        }
        // Past the current key: the smallest text after it is the key with a NUL appended.
        written_from_ = key_;
        written_from_.push_back('\0');
    } else {
        hold_->iterator->Next();
    }
    settle();
}

void store_cursor::release() noexcept {
    if (hold_) {
        hold_->iterator.reset();
    }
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
    return hold_->iterator && hold_->iterator->Valid() && view_of(hold_->iterator->key()) == key_;
}

// Lets go of the RocksDB iterator once it has left the prefix; an iterator that stopped on an
// error is reported rather than taken for the end of the data.
void store_cursor::settle() {
    if (overlay_) {
        settle_with_overlay();
        return;
    }
    rocksdb::Iterator& iterator = *hold_->iterator;
    if (iterator.Valid()) {
        positioned_ = iterator.key().starts_with(prefix_);
        if (!positioned_) {
            release();
        }
        return;
    }
    const rocksdb::Status status = iterator.status();
    release();
    if (!status.ok()) {
        throw exception(status.ToString());
    }
}

void store_cursor::settle_with_overlay() {
    rocksdb::Iterator& iterator = *hold_->iterator;
    while (iterator.Valid() && overlay_->hides(view_of(iterator.key()))) {
        iterator.Next();
    }
    if (!iterator.Valid() && !iterator.status().ok()) {
        const rocksdb::Status status = iterator.status();
        release();
        throw exception(status.ToString());
    }
    const bool stored = iterator.Valid() && iterator.key().starts_with(prefix_);
    std::optional<std::string_view> written = overlay_->first_written_from(written_from_);
    if (written && !written->starts_with(prefix_)) {
        written.reset();
    }
    if (!stored && !written) {
        release();
        return;
    }
    if (stored && (!written || view_of(iterator.key()) <= *written)) {
        key_ = iterator.key().ToString();
    } else {
        key_ = *written;
    }
    written_value_.reset();
    if (written && *written == key_) {
        written_value_ = overlay_->get(*hold_->database, key_);
    }
    positioned_ = true;
}

bool store_contains(const guarded_database* db, const std::string& key) {
    const library_call call;
    if (db == nullptr) {
        throw exception(closed_store);
    }
    std::string value;
    const rocksdb::Status status = db->get(rocksdb::ReadOptions(), key, &value);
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
