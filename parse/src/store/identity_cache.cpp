/*
 * Finds, adds and removes shared records under the lock of the one shard a number maps to: 3 and
 * 67 share a lock, 3 and 4 do not.
 */
#include "store/identity_cache.h"

#include "kestrum/instance_data.h"

#include <mutex>
#include <utility>

namespace kestrum::impl {

express::base identity_cache::find(std::uint32_t number) const {
    const shard& s = shard_of(number);
    std::shared_lock lock(s.mutex);
    const auto found = s.records.find(number);
    // Copies the pointer while the shared lock is still held, so a `take` beside it cannot drop
    // the record first.
    return found == s.records.end() ? express::base() : express::base(found->second);
}

express::base identity_cache::insert(std::uint32_t number, std::shared_ptr<instance_data> record) {
    shard& s = shard_of(number);
    std::lock_guard lock(s.mutex);
    return s.records.try_emplace(number, std::move(record)).first->second;
}

std::shared_ptr<instance_data> identity_cache::take(std::uint32_t number) {
    shard& s = shard_of(number);
    std::lock_guard lock(s.mutex);
    const auto found = s.records.find(number);
    if (found == s.records.end()) {
        return nullptr;
    }
    std::shared_ptr<instance_data> record = std::move(found->second);
    s.records.erase(found);
    return record;
}

// Locks one shard at a time, so the cache is not emptied as one step.
void identity_cache::clear() {
    for (shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        s.records.clear();
    }
}

} // namespace kestrum::impl
