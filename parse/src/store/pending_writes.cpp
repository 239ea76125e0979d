/*
 * Keeps an edit as one outcome for each key in a sorted map, beside a list of erased ranges, and
 * lays both over the database when a read comes in. An entry outranks the ranges: `erase_range`
 * drops the entries it covers, so an entry found inside a range was made after it. Reads and
 * `write_to` both rest on that order. Each change also adjusts `batch_bytes_`, so the size of the
 * final batch is known before it is filled.
 */
#include "store/pending_writes.h"

#include "kestrum/exception.h"
#include "kestrum/rocksdb_views.h"
#include "store/guarded_database.h"

#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <memory>
#include <tuple>

namespace kestrum::impl {

// Ranges are half open: one from "a" to "c" covers "b" and not "c". Each check scans the ranges in
// the order they were erased, and they may overlap.
bool pending_writes::in_erased_range(std::string_view key) const {
    return std::any_of(erased_ranges_.begin(), erased_ranges_.end(),
                       [&](const auto& range) { return range.first <= key && key < range.second; });
}

bool pending_writes::hides(std::string_view key) const {
    const auto found = entries_.find(key);
    // The key's own entry decides when there is one, so a key stored again inside an erased range
    // is not hidden.
    return found == entries_.end() ? in_erased_range(key) : found->second.what == entry::kind::erased;
}

// Steps over erased entries, which stay in the map to mask stored keys. The view returned points
// into the map's key and lasts only as long as that entry.
std::optional<std::string_view> pending_writes::first_written_from(std::string_view from) const {
    for (auto at = entries_.lower_bound(from); at != entries_.end(); ++at) {
        if (at->second.what != entry::kind::erased) {
            return std::string_view(at->first);
        }
    }
    return std::nullopt;
}

// A point read of the store: a public read's entry when no call is in progress.
std::optional<std::string> pending_writes::stored_value(const guarded_database& db, const std::string& key) const {
    const library_call call;
    // Must come before the database read, which still has the old value until the batch is
    // written.
    if (in_erased_range(key)) {
        return std::nullopt;
    }
    std::string value;
    const rocksdb::Status status = db.get(rocksdb::ReadOptions(), key, &value);
    if (status.IsNotFound()) {
        return std::nullopt;
    }
    if (!status.ok()) {
        throw exception(status.ToString());
    }
    return value;
}

std::optional<std::string> pending_writes::get(const guarded_database& db, const std::string& key) const {
    // A record never written is absent from the edit too (an erased entry reads as absent alike).
    if (ledger_.known_absent(key)) {
        return std::nullopt;
    }
    const auto found = entries_.find(std::string_view(key));
    if (found == entries_.end()) {
        return stored_value(db, key);
    }
    switch (found->second.what) {
    case entry::kind::stored:
        return found->second.bytes;
    case entry::kind::erased:
        return std::nullopt;
    case entry::kind::appended:
        break;
    }
    // Only an appended entry gets here, and its bytes are just the tail: "ab" in the store and
    // "cd" appended read as "abcd".
    return stored_value(db, key).value_or(std::string()) + found->second.bytes;
}

// Builds two sorted runs, the stored keys that survive the edit and then the keys only the edit
// has, and merges them. With k1 and k3 stored, k3 erased and k2 written, the runs are k1 and k2.
std::vector<std::string> pending_writes::keys_with_prefix(const guarded_database& db, const std::string& prefix) const {
    const library_call call;
    std::vector<std::string> keys;
    const std::unique_ptr<rocksdb::Iterator> it = db.new_iterator(rocksdb::ReadOptions());
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        std::string key = it->key().ToString();
        const auto found = entries_.find(std::string_view(key));
        if (found == entries_.end() ? !in_erased_range(key) : found->second.what != entry::kind::erased) {
            keys.push_back(std::move(key));
        }
    }
    // The loop also ends when the iterator fails, so without this check a failed read would pass
    // for a shorter list.
    if (!it->status().ok()) {
        throw exception(it->status().ToString());
    }
    const std::size_t stored = keys.size();
    for (auto at = entries_.lower_bound(std::string_view(prefix)); at != entries_.end() && at->first.starts_with(prefix);
         ++at) {
        const std::string_view key = at->first;
        // Searches only the first `stored` keys, the part sorted on its own, so a stored key that
        // the edit rewrote is not listed twice.
        if (at->second.what != entry::kind::erased &&
            !std::binary_search(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(stored), key,
                                std::less<>())) {
            keys.emplace_back(key);
        }
    }
    std::inplace_merge(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(stored), keys.end());
    return keys;
}

pending_writes::entry_map::iterator pending_writes::place_of(std::string_view key, entry_map::iterator last) {
    // With `last` at k1 and its successor at k4, k2 belongs at k4's place and needs no search. A
    // key at or before `last`, or past the successor, falls through to the search.
    if (last != entries_.end() && std::string_view(last->first) < key) {
        const auto next = std::next(last);
        if (next == entries_.end() || key <= std::string_view(next->first)) {
            return next;
        }
    }
    return entries_.lower_bound(key);
}

// Counts only the key and the overhead of a new entry; the caller accounts for the bytes. An entry
// already there keeps its old kind and bytes until the caller replaces them.
pending_writes::entry& pending_writes::entry_of(const std::string& key, entry::kind what) {
    auto at = place_of(key, last_stored_);
    if (at == entries_.end() || std::string_view(at->first) != key) {
        // Piecewise construction lets the map's allocator reach the key, so its characters come
        // from the arena as the node does.
        at = entries_.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(std::string_view(key)),
                                   std::forward_as_tuple(entry{what, {}}));
        batch_bytes_ += key.size() + record_overhead;
    }
    last_stored_ = at;
    return at->second;
}

void pending_writes::put(const std::string& key, std::string value) {
    ledger_.note_written(key);
    entry& e = entry_of(key, entry::kind::stored);
    // Takes off the old bytes before adding the new: replacing 10 bytes with 4 lowers the total by
    // 6. A new entry has none to take off.
    batch_bytes_ = batch_bytes_ - e.bytes.size() + value.size();
    e = entry{entry::kind::stored, std::move(value)};
}

void pending_writes::erase(const std::string& key) {
    entry& e = entry_of(key, entry::kind::erased);
    batch_bytes_ -= e.bytes.size();
    // The entry stays as a marker, since the store may hold the key: it hides the stored value
    // from reads and becomes a delete in the batch.
    e = entry{entry::kind::erased, {}};
}

void pending_writes::append(const std::string& key, const std::string& operand) {
    ledger_.note_written(key);
    auto at = place_of(key, last_appended_);
    if (at == entries_.end() || std::string_view(at->first) != key) {
        // Inside an erased range the earlier value is known to be gone.
        last_appended_ = entries_.emplace_hint(
            at, std::piecewise_construct, std::forward_as_tuple(std::string_view(key)),
            std::forward_as_tuple(entry{in_erased_range(key) ? entry::kind::stored : entry::kind::appended, operand}));
        batch_bytes_ += key.size() + operand.size() + record_overhead;
        return;
    }
    last_appended_ = at;
    batch_bytes_ += operand.size();
    entry& e = at->second;
    // The append starts from nothing here, so the result is a whole value. Left as an append, it
    // would be merged onto the stored value the edit had erased.
    if (e.what == entry::kind::erased) {
        e = entry{entry::kind::stored, operand};
    } else {
        e.bytes += operand;
    }
}

void pending_writes::erase_range(const std::string& begin, const std::string& end) {
    // Either iterator may point at an entry removed below, so both are reset first. `begin` must
    // not sort after `end`, or the loop would never meet `past`.
    last_stored_ = entries_.end();
    last_appended_ = entries_.end();
    const auto first = entries_.lower_bound(std::string_view(begin));
    const auto past = entries_.lower_bound(std::string_view(end));
    for (auto at = first; at != past; ++at) {
        batch_bytes_ -= at->first.size() + at->second.bytes.size() + record_overhead;
    }
    entries_.erase(first, past);
    // Kept even when no entry fell inside, because the range also covers keys that only the
    // database holds.
    erased_ranges_.emplace_back(begin, end);
    batch_bytes_ += begin.size() + end.size() + record_overhead;
}

void pending_writes::write_to(rocksdb::WriteBatch& batch) const {
    // Ranges go first because a batch applies in order: a key stored again after its range was
    // erased would otherwise be deleted with it.
    for (const auto& [begin, end] : erased_ranges_) {
        batch_delete_range(batch, begin, end);
    }
    for (const auto& [key, e] : entries_) {
        const rocksdb::Slice name(key.data(), key.size());
        rocksdb::Status status;
        switch (e.what) {
        case entry::kind::stored:
            status = batch.Put(name, e.bytes);
            break;
        case entry::kind::erased:
            status = batch.Delete(name);
            break;
        case entry::kind::appended:
            status = batch.Merge(name, e.bytes);
            break;
        }
        if (!status.ok()) {
            // Leaves `batch` partly filled, so a caller that catches this must not write it.
            throw exception(status.ToString());
        }
    }
}

void pending_writes::clear() noexcept {
    last_stored_ = entries_.end();
    last_appended_ = entries_.end();
    batch_bytes_ = batch_header;
    // The map must be emptied before the arena is released, since its nodes and keys lie in that
    // memory.
    entries_.clear();
    erased_ranges_.clear();
    arena_.release();
}

} // namespace kestrum::impl
