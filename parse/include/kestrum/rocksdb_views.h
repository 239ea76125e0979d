#pragma once

// Key ranges of a RocksDB store seen as a set of numbers or as a map. A view owns a prefix; an
// element's key is the prefix followed by its key text. Every write goes into a WriteBatch the
// caller supplies, so one edit of the model is one batch. A set view given the storage's edit in
// progress reads the store as that edit leaves it; the map adapters read the database alone.
// RocksDB itself stays behind the parsing library: this header only names its types.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrum/rocksdb_key.h"

namespace rocksdb {
class Iterator;
class WriteBatch;
} // namespace rocksdb

namespace kestrum {

namespace impl {

class guarded_database;
class pending_writes;
class open_cursors;
struct cursor_hold;

// How the views of one store, and every copy of them, reach its database. The storage that owns
// the database shares the link with its views and cuts it when it closes the database (or goes):
// a view copied before then refuses every later use with "The store is closed" instead of reaching
// a database that is gone.
class store_link {
public:
    explicit store_link(const guarded_database* db) noexcept : db_(db) {}

    // The database, or none once the link is cut.
    const guarded_database* database() const noexcept { return db_; }
    void cut() noexcept { db_ = nullptr; }

private:
    const guarded_database* db_;
};

// The database a view's link holds; none without a link.
inline const guarded_database* linked_database(const std::shared_ptr<const store_link>& link) noexcept {
    return link ? link->database() : nullptr;
}

// A RocksDB iterator confined to the keys that begin with one prefix. It owns its RocksDB iterator;
// a cursor that is positioned on no key is the end. Copying positions a new cursor on the same
// key, which is the end when that key is gone. An iterator that fails throws kestrum::exception
// with RocksDB's status text. With the changes of an edit in progress (`overlay`, when it holds
// any as the cursor is made) the cursor walks the keys as the edit leaves them: keys it erased
// are passed over, keys it wrote are met in their place, with their values as the edit leaves them.
// A cursor made with the open cursors of its database's owner may outlive the database: once the
// owner closed it, every use of the cursor but its assignment and destruction throws
// kestrum::exception "The store is closed".
class store_cursor {
public:
    store_cursor() noexcept;
    // At the first key at or after `target` when it begins with `prefix`, else the end. Without a
    // database (its store was closed) it throws kestrum::exception "The store is closed".
    store_cursor(const guarded_database* db, std::string prefix, const std::string& target,
                 const pending_writes* overlay = nullptr, open_cursors* cursors = nullptr);
    store_cursor(const store_cursor& other);
    store_cursor& operator=(const store_cursor& other);
    store_cursor(store_cursor&& other) noexcept;
    store_cursor& operator=(store_cursor&& other) noexcept;
    ~store_cursor();

    bool at_end() const;
    // The whole current key, the key without the prefix, and the current value.
    std::string_view key() const;
    std::string_view key_text() const;
    std::string_view value() const;
    // To the next key, or the end when there is none under the prefix.
    void next();
    void release() noexcept;

    // Two ends are equal; two positioned cursors are equal when their keys are.
    bool operator==(const store_cursor& other) const;

private:
    struct hold_deleter {
        void operator()(cursor_hold* hold) const noexcept;
    };

    // Throws kestrum::exception "The store is closed" once the database was closed under the cursor.
    void check_open() const;
    void settle();
    // Settles among the store's keys and the edit's.
    void settle_with_overlay();
    bool stored_key_here() const;

    std::string prefix_;
    // The database and the RocksDB iterator (while the cursor is positioned), and the bound the
    // iterator was told; none for a cursor made without a database.
    std::unique_ptr<cursor_hold, hold_deleter> hold_;
    bool positioned_ = false;
    // Set only while an edit was in progress when the cursor was made.
    const pending_writes* overlay_ = nullptr;
    // With an overlay: the current key, the edit's keys still to come (those at or after it), and
    // the current value when the edit wrote it.
    std::string key_;
    std::string written_from_;
    std::optional<std::string> written_value_;
};

// Whether a record is stored under `key`; a failing read, or no database (its store was closed),
// throws kestrum::exception.
bool store_contains(const guarded_database* db, const std::string& key);

// Add one write to the caller's batch; a refused write throws kestrum::exception with RocksDB's
// status text.
void batch_put(rocksdb::WriteBatch& batch, const std::string& key, const std::string& value);
void batch_delete(rocksdb::WriteBatch& batch, const std::string& key);
void batch_delete_range(rocksdb::WriteBatch& batch, const std::string& begin, const std::string& end);

// The number a key text starts with: its hexadecimal digits up to the first "|" (or the end).
// Text without digits throws std::invalid_argument.
std::uint64_t key_number(std::string_view text);

// How a key of a map adapter is written after the prefix.
template <typename Key>
struct store_key_text;

// 16 hexadecimal digits.
template <typename Key>
    requires(std::unsigned_integral<Key> && sizeof(Key) == 8)
struct store_key_text<Key> {
    static bool admits(Key) { return true; }
    static std::string encode(Key key) { return hex_key(key); }
    static Key decode(std::string_view text) { return key_number(text); }
};

// The string keys of the store are GlobalIds: a text of any length but 22 is never a key.
template <>
struct store_key_text<std::string> {
    static bool admits(const std::string& key) { return key.size() == 22; }
    static std::string encode(const std::string& key) { return key; }
    static std::string decode(std::string_view text) { return std::string(text); }
};

// The body of an inverse key.
template <>
struct store_key_text<std::tuple<int, int, int>> {
    static bool admits(const std::tuple<int, int, int>&) { return true; }
    static std::string encode(const std::tuple<int, int, int>& key) { return tuple_to_string_impl(key); }
    static std::tuple<int, int, int> decode(std::string_view text) { return key_from_string(std::string(text)); }
};

} // namespace impl

// The values of the map adapters: a string as its bytes; an unsigned 64-bit number as 8 bytes,
// little-endian (any other length throws std::runtime_error "Invalid data encountered"); a list
// of unsigned 32-bit ids as 4 bytes each, without a count (bytes beyond the last whole id are
// ignored).
struct DefaultCodec {
    template <typename Value>
    static std::string encode(const Value& value);
    template <typename Value>
    static Value decode(std::string_view bytes);
};

template <>
std::string DefaultCodec::encode<std::string>(const std::string& value);
template <>
std::string DefaultCodec::encode<std::uint64_t>(const std::uint64_t& value);
template <>
std::string DefaultCodec::encode<std::vector<std::uint32_t>>(const std::vector<std::uint32_t>& value);
template <>
std::string DefaultCodec::decode<std::string>(std::string_view bytes);
template <>
std::uint64_t DefaultCodec::decode<std::uint64_t>(std::string_view bytes);
template <>
std::vector<std::uint32_t> DefaultCodec::decode<std::vector<std::uint32_t>>(std::string_view bytes);

// The distinct numbers N for which a key is the prefix, the 16 digits of N, "|" and anything
// else: the instances stored under one prefix, each once, in ascending order however many
// records it has.
template <typename Number>
    requires(std::unsigned_integral<Number> && sizeof(Number) == 8)
class rocksdb_set_view {
public:
    using key_type = Number;
    using value_type = Number;

    class iterator {
    public:
        iterator() = default;
        explicit iterator(impl::store_cursor cursor) : cursor_(std::move(cursor)) {}

        // The number of the current key.
        Number extract_current_value() const { return impl::key_number(cursor_.key_text()); }
        Number operator*() const { return extract_current_value(); }

        // Steps over every record of the current number, one key at a time.
        iterator& operator++() {
            if (!cursor_.at_end()) {
                const Number current = extract_current_value();
                do {
                    cursor_.next();
                } while (!cursor_.at_end() && extract_current_value() == current);
            }
            return *this;
        }

        bool operator==(const iterator& other) const { return cursor_ == other.cursor_; }

    private:
        impl::store_cursor cursor_;
    };

    rocksdb_set_view() = default;
    // With `overlay`, the view shows the store as the edit in progress leaves it. With `cursors`,
    // the database's owner may close it under the view's iterators. The overlay and the cursors
    // are reached only while the link holds its database.
    rocksdb_set_view(std::shared_ptr<const impl::store_link> link, std::string prefix,
                     const impl::pending_writes* overlay = nullptr, impl::open_cursors* cursors = nullptr)
        : link_(std::move(link)), prefix_(std::move(prefix)), overlay_(overlay), cursors_(cursors) {}

    iterator begin() const {
        return iterator(impl::store_cursor(impl::linked_database(link_), prefix_, prefix_, overlay_, cursors_));
    }
    iterator end() const { return iterator(); }

    // At the first key of `number`, or the end; never at another number.
    iterator find(Number number) const {
        impl::store_cursor cursor(impl::linked_database(link_), prefix_, range_begin(number), overlay_, cursors_);
        if (!cursor.at_end() && impl::key_number(cursor.key_text()) != number) {
            cursor.release();
        }
        return iterator(std::move(cursor));
    }

    // Adds the deletion of every key of `number` to `batch`. False, adding nothing, when the
    // number has no key.
    bool erase(Number number, rocksdb::WriteBatch& batch) const {
        if (find(number) == end()) {
            return false;
        }
        std::string begin = range_begin(number);
        std::string past = begin;
        past.back() = '}';
        impl::batch_delete_range(batch, begin, past);
        return true;
    }

private:
    std::string range_begin(Number number) const { return prefix_ + hex_key(number) + '|'; }
    std::shared_ptr<const impl::store_link> link_;
    std::string prefix_;
    const impl::pending_writes* overlay_ = nullptr;
    impl::open_cursors* cursors_ = nullptr;
};

// One entry per key of the form prefix + key text, whose value is the Codec form of a Value.
template <typename Key, typename Value, typename Codec = DefaultCodec>
class rocksdb_map_adapter {
    using key_text = impl::store_key_text<Key>;

public:
    using key_type = Key;
    using mapped_type = Value;
    using value_type = std::pair<Key, Value>;

    class iterator {
    public:
        iterator() = default;
        explicit iterator(impl::store_cursor cursor) : cursor_(std::move(cursor)) {}
        iterator(const iterator& other) : cursor_(other.cursor_) {}
        iterator& operator=(const iterator& other) {
            cursor_ = other.cursor_;
            entry_.reset();
            return *this;
        }
        iterator(iterator&&) noexcept = default;
        iterator& operator=(iterator&&) noexcept = default;

        // The entry decoded from the current record; it lives until the next dereference.
        const value_type& operator*() const {
            entry_.emplace(key_text::decode(cursor_.key_text()), Codec::template decode<Value>(cursor_.value()));
            return *entry_;
        }
        const value_type* operator->() const { return &**this; }

        bool operator==(const iterator& other) const { return cursor_ == other.cursor_; }

    private:
        impl::store_cursor cursor_;
        mutable std::optional<value_type> entry_;
    };

    rocksdb_map_adapter() = default;
    // With `cursors`, the database's owner may close it under the adapter's iterators; they are
    // reached only while the link holds its database.
    rocksdb_map_adapter(std::shared_ptr<const impl::store_link> link, std::string prefix,
                        impl::open_cursors* cursors = nullptr)
        : link_(std::move(link)), prefix_(std::move(prefix)), cursors_(cursors) {}

    iterator end() const { return iterator(); }

    // At exactly the key, or the end; a key that merely begins with its text does not match.
    iterator find(const Key& key) const {
        if (!key_text::admits(key)) {
            return end();
        }
        const std::string full = prefix_ + key_text::encode(key);
        impl::store_cursor cursor(impl::linked_database(link_), prefix_, full, nullptr, cursors_);
        if (!cursor.at_end() && cursor.key() != full) {
            cursor.release();
        }
        return iterator(std::move(cursor));
    }

    // A present key gives (its entry, false) and adds nothing. A new key adds its entry to
    // `batch` and gives (end, true): the entry is found once the batch is written.
    std::pair<iterator, bool> insert(const value_type& entry, rocksdb::WriteBatch& batch) const {
        if (!key_text::admits(entry.first)) {
            return {end(), false};
        }
        const std::string full = prefix_ + key_text::encode(entry.first);
        if (impl::store_contains(impl::linked_database(link_), full)) {
            return {find(entry.first), false};
        }
        impl::batch_put(batch, full, Codec::template encode<Value>(entry.second));
        return {end(), true};
    }

    // Adds the deletion of the key to `batch`; false only for a text that is no key.
    bool erase(const Key& key, rocksdb::WriteBatch& batch) const {
        if (!key_text::admits(key)) {
            return false;
        }
        impl::batch_delete(batch, prefix_ + key_text::encode(key));
        return true;
    }

private:
    std::shared_ptr<const impl::store_link> link_;
    std::string prefix_;
    impl::open_cursors* cursors_ = nullptr;
};

} // namespace kestrum
