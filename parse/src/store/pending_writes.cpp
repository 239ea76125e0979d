#include "store/pending_writes.h"

#include "kestrum/exception.h"
#include "kestrum/rocksdb_views.h"

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <memory>

namespace kestrum::impl {

bool pending_writes::in_erased_range(std::string_view key) const {
    return std::any_of(erased_ranges_.begin(), erased_ranges_.end(),
                       [&](const auto& range) { return range.first <= key && key < range.second; });
}

bool pending_writes::hides(std::string_view key) const {
    const auto found = entries_.find(key);
    return found == entries_.end() ? in_erased_range(key) : found->second.what == entry::kind::erased;
}

const std::string* pending_writes::first_written_from(std::string_view from) const {
    for (auto at = entries_.lower_bound(from); at != entries_.end(); ++at) {
        if (at->second.what != entry::kind::erased) {
            return &at->first;
        }
    }
    return nullptr;
}

std::optional<std::string> pending_writes::stored_value(rocksdb::DB& db, const std::string& key) const {
    if (in_erased_range(key)) {
        return std::nullopt;
    }
    std::string value;
    const rocksdb::Status status = db.Get(rocksdb::ReadOptions(), key, &value);
    if (status.IsNotFound()) {
        return std::nullopt;
    }
    if (!status.ok()) {
        throw exception(status.ToString());
    }
    return value;
}

std::optional<std::string> pending_writes::get(rocksdb::DB& db, const std::string& key) const {
    const auto found = entries_.find(key);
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
    return stored_value(db, key).value_or(std::string()) + found->second.bytes;
}

std::vector<std::string> pending_writes::keys_with_prefix(rocksdb::DB& db, const std::string& prefix) const {
    std::vector<std::string> keys;
    std::unique_ptr<rocksdb::Iterator> it(db.NewIterator(rocksdb::ReadOptions()));
    for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
        std::string key = it->key().ToString();
        const auto found = entries_.find(key);
        if (found == entries_.end() ? !in_erased_range(key) : found->second.what != entry::kind::erased) {
            keys.push_back(std::move(key));
        }
    }
    if (!it->status().ok()) {
        throw exception(it->status().ToString());
    }
    const std::size_t stored = keys.size();
    for (auto at = entries_.lower_bound(prefix); at != entries_.end() && at->first.starts_with(prefix); ++at) {
        if (at->second.what != entry::kind::erased && !std::binary_search(keys.begin(), keys.begin() + stored, at->first)) {
            keys.push_back(at->first);
        }
    }
    std::inplace_merge(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(stored), keys.end());
    return keys;
}

void pending_writes::put(const std::string& key, std::string value) {
    entries_.insert_or_assign(key, entry{entry::kind::stored, std::move(value)});
}

void pending_writes::erase(const std::string& key) { entries_.insert_or_assign(key, entry{entry::kind::erased, {}}); }

void pending_writes::append(const std::string& key, const std::string& operand) {
    const auto found = entries_.find(key);
    if (found == entries_.end()) {
        // Inside an erased range the earlier value is known to be gone.
        entries_.emplace(key, entry{in_erased_range(key) ? entry::kind::stored : entry::kind::appended, operand});
        return;
    }
    entry& e = found->second;
    if (e.what == entry::kind::erased) {
        e = entry{entry::kind::stored, operand};
    } else {
        e.bytes += operand;
    }
}

void pending_writes::erase_range(const std::string& begin, const std::string& end) {
    entries_.erase(entries_.lower_bound(begin), entries_.lower_bound(end));
    erased_ranges_.emplace_back(begin, end);
}

std::size_t pending_writes::batch_bytes() const noexcept {
    // Each record carries a tag byte and two length prefixes of at most five bytes beside its
    // key and value; the batch's own header is twelve bytes.
    constexpr std::size_t per_record = 11;
    std::size_t bytes = 12;
    for (const auto& [begin, end] : erased_ranges_) {
        bytes += begin.size() + end.size() + per_record;
    }
    for (const auto& [key, e] : entries_) {
        bytes += key.size() + e.bytes.size() + per_record;
    }
    return bytes;
}

void pending_writes::write_to(rocksdb::WriteBatch& batch) const {
    for (const auto& [begin, end] : erased_ranges_) {
        batch_delete_range(batch, begin, end);
    }
    for (const auto& [key, e] : entries_) {
        switch (e.what) {
        case entry::kind::stored:
            batch_put(batch, key, e.bytes);
            break;
        case entry::kind::erased:
            batch_delete(batch, key);
            break;
        case entry::kind::appended:
            if (const rocksdb::Status status = batch.Merge(key, e.bytes); !status.ok()) {
                throw exception(status.ToString());
            }
            break;
        }
    }
}

void pending_writes::clear() noexcept {
    entries_.clear();
    erased_ranges_.clear();
}

} // namespace kestrum::impl
