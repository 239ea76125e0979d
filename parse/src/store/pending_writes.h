#pragma once

// The writes of one edit of a store, held until the edit ends and then written as one batch.
// Reads made during the edit go through it, so a step of the edit sees what the steps before it
// wrote: a record rewritten twice, or erased and stored again, ends up as the last step left it.
// Appends (merge operands) onto a record the edit has not read stay appends, so growing a list
// never reads it. Every write is also noted in the session's ledger, which answers reads of the
// records that new instances do not have without asking the database.

#include <functional>
#include <map>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/record_ledger.h"

namespace rocksdb {
class WriteBatch;
} // namespace rocksdb

namespace kestrum::impl {

class guarded_database;

class pending_writes {
public:
    bool empty() const noexcept { return entries_.empty() && erased_ranges_.empty(); }

    // Notes are kept from the session's first edit on: see record_ledger::start.
    record_ledger& ledger() noexcept { return ledger_; }

    // The value under `key` as the edit leaves it so far; nothing when it is absent.
    std::optional<std::string> get(const guarded_database& db, const std::string& key) const;
    // The keys under `prefix`, in order, as the edit leaves them so far.
    std::vector<std::string> keys_with_prefix(const guarded_database& db, const std::string& prefix) const;
    // For cursors that walk the store's keys with the edit's changes laid over them: whether the
    // edit erased a stored key, and the first key at or after `from` that the edit stores or
    // appends to (nothing for none).
    bool hides(std::string_view key) const;
    std::optional<std::string_view> first_written_from(std::string_view from) const;

    void put(const std::string& key, std::string value);
    void erase(const std::string& key);
    // Appends `operand` to the value under `key` (an absent value counts as empty).
    void append(const std::string& key, const std::string& operand);
    // Erases every key from `begin` up to but not including `end`.
    void erase_range(const std::string& begin, const std::string& end);

    // At least the size of the batch that `write_to` fills, counted as the edit goes: a batch made
    // that large allocates nothing while it is filled. It must not: each of RocksDB's batch steps
    // keeps a savepoint that ends the process (an assertion) when an exception unwinds through it.
    std::size_t batch_bytes() const noexcept { return batch_bytes_; }
    // Adds everything to `batch`: the erased ranges first, then each key's outcome.
    void write_to(rocksdb::WriteBatch& batch) const;
    void clear() noexcept;

private:
    // What the edit did to a key: stored a value, erased it, or appended to a value it never read.
    struct entry {
        enum class kind { stored, erased, appended } what;
        std::string bytes;
    };

    using entry_map = std::pmr::map<std::pmr::string, entry, std::less<>>;

    // Each record of a batch carries a tag byte and two length prefixes of at most five bytes
    // beside its key and value; the batch's own header is twelve bytes.
    static constexpr std::size_t record_overhead = 11;
    static constexpr std::size_t batch_header = 12;

    // The entry of `key`, made with `what` when the edit has not touched the key yet.
    entry& entry_of(const std::string& key, entry::kind what);
    // The first entry whose key is not less than `key`, found next to `last` when `key` follows
    // it directly (records are mostly written in key order: an instance's attributes one after the
    // other), else by a search of the map.
    entry_map::iterator place_of(std::string_view key, entry_map::iterator last);
    bool in_erased_range(std::string_view key) const;
    std::optional<std::string> stored_value(const guarded_database& db, const std::string& key) const;

    // An edit of a large model writes millions of small records: their keys and the map's nodes
    // come from an arena that is given back whole when the edit ends, instead of costing an
    // allocation and a release each. Values stay ordinary strings, since a record rewritten many
    // times within one edit would otherwise leave every earlier value in the arena.
    std::pmr::monotonic_buffer_resource arena_;
    entry_map entries_{&arena_};
    // The entries stored and appended to last, or end(): stores and appends each follow their own
    // order, which the other would interrupt.
    entry_map::iterator last_stored_ = entries_.end();
    entry_map::iterator last_appended_ = entries_.end();
    std::vector<std::pair<std::string, std::string>> erased_ranges_;
    std::size_t batch_bytes_ = batch_header;
    // Outlives every edit.
    record_ledger ledger_;
};

} // namespace kestrum::impl
