#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrum::impl {

// One occurrence of an instance reference: the instance `referencing_id` holds #`referenced_id` in
// attribute `attribute_index` of its entity, whose schema position (low 16 bits) is `type_index`.
// Kept at 12 bytes because a large model holds one per reference.
struct inverse_record {
    std::uint32_t referenced_id;
    std::uint32_t referencing_id;
    std::uint16_t type_index;
    std::int16_t attribute_index;

    friend bool operator==(const inverse_record&, const inverse_record&) = default;
};

static_assert(sizeof(inverse_record) == 12, "inverse records must stay 12 bytes");

// Which instances refer to a given instance, for a model held in memory.
//
// The reader appends records in file order and sorts once; later edits must not move the whole
// vector each time, so additions wait in per-id pending buckets and removals only mark records as
// tombstones. Both are folded back by compact() once they grow past the thresholds.
//
// The members are public because the reader reserves `records` before it starts appending.
// The const queries sort first: readers on several threads at once sort it once, one of them
// under a lock while the others wait, and read it without one afterwards.
class inverse_index {
public:
    // Attribute position that marks a removed record still standing in `records`; no entity has
    // that many attributes, so it is never a real position.
    static constexpr std::int16_t tombstone = -32768;
    // Above this many pending records a compaction runs, however large the sorted part is.
    static constexpr std::size_t pending_limit = 0x100000;

    inverse_index() = default;
    // The source is left empty and in the filling state, so it stays consistent and usable.
    inverse_index(inverse_index&& other) noexcept;
    inverse_index& operator=(inverse_index&& other) noexcept;
    inverse_index(const inverse_index&) = delete;
    inverse_index& operator=(const inverse_index&) = delete;
    ~inverse_index();

    // The attribute position is kept in 16 bits. Never fails except for lack of memory.
    void add(std::uint32_t referenced_id, std::uint32_t referencing_id, std::uint16_t type_index,
             int attribute_index);
    // Removes one record equal to the four values (the position compared in 16 bits); false when
    // there is none.
    bool remove(std::uint32_t referenced_id, std::uint32_t referencing_id, std::uint16_t type_index,
                int attribute_index);
    // Removes every record of the id; returns the number of live records removed.
    std::size_t erase(const int& id);
    // Removes every live record, sorted or pending, that `doomed` selects, in one pass; the others
    // keep their order. Returns the number removed.
    std::size_t remove_if(const std::function<bool(const inverse_record&)>& doomed);

    void sort() const;
    static void sort_records(std::vector<inverse_record>& v);
    // Referenced id, type index, attribute position (signed), referencing id.
    static bool record_less(const inverse_record& a, const inverse_record& b);
    void compact();

    std::size_t count(std::uint32_t id) const;
    // Calls f with each live record of the id: the sorted ones in record order, then the pending
    // ones in arrival order. f must not change the index.
    template <class F>
    void for_each(std::uint32_t id, F&& f) const;
    // Calls f with the referencing id of each live record of the id, in the order of for_each;
    // stops and returns false at the first false.
    bool all_sources(std::uint32_t id, const std::function<bool(unsigned)>& f) const;

    mutable std::vector<inverse_record> records;
    mutable std::atomic<bool> sorted{false};
    std::size_t tombstones = 0;
    std::unordered_map<std::uint32_t, std::vector<inverse_record>> pending;
    std::size_t pending_count = 0;

private:
    // Positions [first, last) of the id's records in `records`, tombstones included; sorts first.
    std::pair<std::size_t, std::size_t> sorted_range(std::uint32_t id) const;
    std::size_t live_sorted() const { return records.size() - tombstones; }
    void compact_when_tombstones_dominate();

    mutable std::mutex sorting_;
};

template <class F>
void inverse_index::for_each(std::uint32_t id, F&& f) const {
    const auto [first, last] = sorted_range(id);
    for (std::size_t i = first; i != last; ++i) {
        if (records[i].attribute_index != tombstone) {
            f(std::as_const(records[i]));
        }
    }
    if (auto bucket = pending.find(id); bucket != pending.end()) {
        for (const inverse_record& record : bucket->second) {
            f(record);
        }
    }
}

// Drops the records that earlier instances of a repeated name made while the file was read: for a
// name in `first_kept`, the records standing before that position came from an instance the later
// one replaced.
void drop_records_of_replaced(std::vector<inverse_record>& records,
                              const std::unordered_map<std::uint32_t, std::size_t>& first_kept);

} // namespace kestrum::impl
