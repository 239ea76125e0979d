#pragma once

// The records of the instances materialised from a store, by store number, so that every handle
// to an instance shares one record. Readers on several threads look records up and insert them
// at once: the numbers are dealt out over shards, each under a lock of its own that is held only
// for one look-up or insertion, so that readers rarely meet and never wait on each other's reads
// of the database.

#include "kestrum/express.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

namespace kestrum {
class instance_data;
}

namespace kestrum::impl {

class identity_cache {
public:
    // A handle to the record cached under `number`; an empty handle when there is none.
    express::base find(std::uint32_t number) const;
    // Caches `record` under `number` unless a record is cached there already: the first record
    // inserted stays, and the handle returned is to it.
    express::base insert(std::uint32_t number, std::shared_ptr<instance_data> record);
    // Forgets the record under `number` and hands it over; none when there was none.
    std::shared_ptr<instance_data> take(std::uint32_t number);
    void clear();

private:
    struct shard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::uint32_t, std::shared_ptr<instance_data>> records;
    };

    static constexpr std::size_t shard_count = 64;

    shard& shard_of(std::uint32_t number) { return shards_[number % shard_count]; }
    const shard& shard_of(std::uint32_t number) const { return shards_[number % shard_count]; }

    std::array<shard, shard_count> shards_;
};

} // namespace kestrum::impl
