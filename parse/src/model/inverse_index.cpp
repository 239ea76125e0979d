/*
 * Answers which instances refer to a given one, from a vector of records sorted by referenced id.
 * Records are appended unsorted until the first query or removal sorts them. Later additions wait
 * in a map by referenced id, and removals of single records or whole ids overwrite the attribute
 * index with a marker, so positions in the vector hold. Lookups therefore read both places and
 * skip marked records, until compaction drops the marks and merges the map in. Const lookups may
 * race to do the first sort, which a lock guards; the edits take no lock of their own.
 */
#include "kestrum/inverse_index.h"

#include <algorithm>

#include "model/inverse_sort.h"

namespace kestrum::impl {

namespace {

// The two searches pass their arguments in opposite order, record first for the lower bound and id
// first for the upper, hence two functions.
bool referenced_before(const inverse_record& record, std::uint32_t id) { return record.referenced_id < id; }

bool referenced_after(std::uint32_t id, const inverse_record& record) { return id < record.referenced_id; }

} // namespace

// An atomic cannot be moved, so the members start out fresh and assignment carries the values
// over.
inverse_index::inverse_index(inverse_index&& other) noexcept { *this = std::move(other); }

inverse_index& inverse_index::operator=(inverse_index&& other) noexcept {
    if (this == &other) {
        return *this;
    }
    records = std::move(other.records);
    pending = std::move(other.pending);
    sorted.store(other.sorted.load(std::memory_order_relaxed), std::memory_order_relaxed);
    tombstones = other.tombstones;
    pending_count = other.pending_count;
    // Counts left behind without their records would make the source's thresholds underflow.
    other.records.clear();
    other.pending.clear();
    // The emptied source is back in its appending phase and can be filled again.
    other.sorted.store(false, std::memory_order_relaxed);
    other.tombstones = 0;
    other.pending_count = 0;
    return *this;
}

inverse_index::~inverse_index() = default;

// All four members take part, so records that tie are identical. A record of type 2, attribute 0
// from instance 90 precedes one of type 2, attribute 1 from instance 10, because the referencing
// id decides last.
bool inverse_index::record_less(const inverse_record& a, const inverse_record& b) {
    if (a.referenced_id != b.referenced_id) {
        return a.referenced_id < b.referenced_id;
    }
    if (a.type_index != b.type_index) {
        return a.type_index < b.type_index;
    }
    if (a.attribute_index != b.attribute_index) {
        return a.attribute_index < b.attribute_index;
    }
    return a.referencing_id < b.referencing_id;
}

void inverse_index::sort_records(std::vector<inverse_record>& v) { sort_inverse_records(v, 1); }

void inverse_index::sort() const {
    // Acquire pairs with the release store below: a thread that sees true also sees the sorted
    // records.
    if (sorted.load(std::memory_order_acquire)) {
        return;
    }
    const std::lock_guard once(sorting_);
    // A thread that waited for the lock finds the work already done.
    if (sorted.load(std::memory_order_relaxed)) {
        return;
    }
    // The records come back without the slack the reader reserved, which a loaded model should
    // not carry for its lifetime.
    sort_records(records);
    sorted.store(true, std::memory_order_release);
}

// Returns half-open positions, marked records included. For referenced ids 3, 5, 5, 9, id 5 gives
// {1, 3} and the absent id 6 gives the empty {3, 3}.
std::pair<std::size_t, std::size_t> inverse_index::sorted_range(std::uint32_t id) const {
    sort();
    const auto begin = records.begin();
    const auto first = std::lower_bound(begin, records.end(), id, referenced_before);
    const auto last = std::upper_bound(first, records.end(), id, referenced_after);
    return {static_cast<std::size_t>(first - begin), static_cast<std::size_t>(last - begin)};
}

void inverse_index::add(std::uint32_t referenced_id, std::uint32_t referencing_id, std::uint16_t type_index,
                        int attribute_index) {
    const inverse_record record{referenced_id, referencing_id, type_index, static_cast<std::int16_t>(attribute_index)};
    if (!sorted.load(std::memory_order_relaxed)) {
        records.push_back(record);
        return;
    }
    if (auto bucket = pending.find(referenced_id); bucket != pending.end()) {
        bucket->second.push_back(record);
    } else {
        pending.emplace(referenced_id, std::vector<inverse_record>{record});
    }
    ++pending_count;
    // With three live sorted records and a higher limit, the fourth waiting addition triggers the
    // merge.
    if (pending_count > std::min(live_sorted(), pending_limit)) {
        compact();
    }
}

// Takes out one matching record even if there are duplicates, trying the waiting additions first.
bool inverse_index::remove(std::uint32_t referenced_id, std::uint32_t referencing_id, std::uint16_t type_index,
                           int attribute_index) {
    const inverse_record wanted{referenced_id, referencing_id, type_index, static_cast<std::int16_t>(attribute_index)};
    if (auto bucket = pending.find(referenced_id); bucket != pending.end()) {
        std::vector<inverse_record>& list = bucket->second;
        if (auto found = std::find(list.begin(), list.end(), wanted); found != list.end()) {
            list.erase(found);
            --pending_count;
            if (list.empty()) {
                pending.erase(bucket);
            }
            return true;
        }
    }
    const auto [first, last] = sorted_range(referenced_id);
    // A request naming the marker position would otherwise find a tombstone and count it twice.
    if (wanted.attribute_index == tombstone) {
        return false;
    }
    const auto end = records.begin() + static_cast<std::ptrdiff_t>(last);
    const auto found = std::find(records.begin() + static_cast<std::ptrdiff_t>(first), end, wanted);
    if (found == end) {
        return false;
    }
    // The referenced id stays as it was, so binary search by id still works across marked records.
    found->attribute_index = tombstone;
    ++tombstones;
    compact_when_tombstones_dominate();
    return true;
}

std::size_t inverse_index::erase(const int& id) {
    const auto key = static_cast<std::uint32_t>(id);
    const auto [first, last] = sorted_range(key);
    std::size_t removed = 0;
    for (std::size_t i = first; i != last; ++i) {
        if (records[i].attribute_index != tombstone) {
            records[i].attribute_index = tombstone;
            ++removed;
        }
    }
    tombstones += removed;
    if (auto bucket = pending.find(key); bucket != pending.end()) {
        pending_count -= bucket->second.size();
        removed += bucket->second.size();
        pending.erase(bucket);
    }
    // This comes last because compaction moves records and empties the map, which would invalidate
    // the positions used above.
    compact_when_tombstones_dominate();
    return removed;
}

std::size_t inverse_index::remove_if(const std::function<bool(const inverse_record&)>& doomed) {
    sort();
    // Marked records stay, since the tombstone count still includes them; erasing live ones keeps
    // the rest in order.
    std::size_t removed =
        std::erase_if(records, [&](const inverse_record& r) { return r.attribute_index != tombstone && doomed(r); });
    for (auto bucket = pending.begin(); bucket != pending.end();) {
        const std::size_t gone = std::erase_if(bucket->second, doomed);
        pending_count -= gone;
        removed += gone;
        bucket = bucket->second.empty() ? pending.erase(bucket) : std::next(bucket);
    }
    return removed;
}

void inverse_index::compact_when_tombstones_dominate() {
    // Six marks beside four live records compact, five beside five do not, so the linear pass is
    // spread over many removals.
    if (tombstones > live_sorted()) {
        compact();
    }
}

void inverse_index::compact() {
    sort();
    // Marks must go before the merge: the overwritten attribute index can leave a record out of
    // order, and the merge needs a sorted head.
    if (tombstones != 0) {
        std::erase_if(records, [](const inverse_record& r) { return r.attribute_index == tombstone; });
        tombstones = 0;
    }
    const std::size_t head = records.size();
    // Growing first means a failed allocation throws while the additions are still in their map.
    if (records.capacity() < head + pending_count) {
        records.reserve(head + pending_count);
    }
    for (const auto& [id, bucket] : pending) {
        records.insert(records.end(), bucket.begin(), bucket.end());
    }
    // A fresh map also returns the bucket array that a burst of edits grew.
    std::unordered_map<std::uint32_t, std::vector<inverse_record>>().swap(pending);
    pending_count = 0;
    const auto middle = records.begin() + static_cast<std::ptrdiff_t>(head);
    // The map yields its buckets in no particular order, so the tail needs sorting before it can
    // be merged.
    std::sort(middle, records.end(), record_less);
    // inplace_merge falls back to a slower merge when it cannot get a buffer, so memory pressure
    // costs time here, never the edit.
    std::inplace_merge(records.begin(), middle, records.end(), record_less);
}

// The width of the sorted range would not do, as it includes marked records and misses waiting
// ones.
std::size_t inverse_index::count(std::uint32_t id) const {
    std::size_t n = 0;
    for_each(id, [&n](const inverse_record&) { ++n; });
    return n;
}

// Stops at the first source that f rejects, and returns true when there are none. A source with
// several references is passed several times. f must not edit the index, whose positions and
// iterators are in use here.
bool inverse_index::all_sources(std::uint32_t id, const std::function<bool(unsigned)>& f) const {
    const auto [first, last] = sorted_range(id);
    for (std::size_t i = first; i != last; ++i) {
        if (records[i].attribute_index != tombstone && !f(records[i].referencing_id)) {
            return false;
        }
    }
    if (auto bucket = pending.find(id); bucket != pending.end()) {
        for (const inverse_record& record : bucket->second) {
            if (!f(record.referencing_id)) {
                return false;
            }
        }
    }
    return true;
}

// Positions in first_kept refer to the vector as passed in, so this has to run before anything
// reorders it. With referencing ids 7, 8, 7, 7 and 7 mapped to 2, only the record at position 0
// goes.
void drop_records_of_replaced(std::vector<inverse_record>& records,
                              const std::unordered_map<std::uint32_t, std::size_t>& first_kept) {
    if (first_kept.empty()) {
        return;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto found = first_kept.find(records[i].referencing_id);
        if (found == first_kept.end() || i >= found->second) {
            // kept never passes i, so no unread record is overwritten.
            records[kept++] = records[i];
        }
    }
    records.resize(kept);
}

} // namespace kestrum::impl
