/*
 * Checks on one thread which record the cache keeps under a number and who keeps a record alive
 * once it is taken or cleared. Records are compared by address. The handles the cache returns do
 * not own their record, so whether one has expired shows if an owner is left.
 */
#include "store/identity_cache.h"

#include "kestrum/instance_data.h"

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

namespace {

std::shared_ptr<kestrum::instance_data> identity_cache_record(std::uint32_t id) {
    return std::make_shared<kestrum::instance_data>(nullptr, nullptr, id);
}

TEST(identity_cache, keeps_the_first_record_inserted_under_a_number) {
    kestrum::impl::identity_cache cache;
    EXPECT_TRUE(cache.find(7).expired());
    const auto first = identity_cache_record(7);
    // Both records carry id 7, so only the address tells which was kept; holding both here keeps
    // their addresses distinct.
    const auto second = identity_cache_record(7);
    EXPECT_EQ(cache.insert(7, first).data(), first.get());
    EXPECT_EQ(cache.insert(7, second).data(), first.get());
    EXPECT_EQ(cache.find(7).data(), first.get());
    // Numbers that share a shard stay apart.
    const auto other = identity_cache_record(7 + 64);
    EXPECT_EQ(cache.insert(7 + 64, other).data(), other.get());
    EXPECT_EQ(cache.find(7).data(), first.get());
}

TEST(identity_cache, hands_over_a_record_it_forgets_and_keeps_none_once_cleared) {
    kestrum::impl::identity_cache cache;
    const express::base handle = cache.insert(3, identity_cache_record(3));
    cache.insert(4, identity_cache_record(4));
    const std::shared_ptr<kestrum::instance_data> taken = cache.take(3);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->id(), 3u);
    EXPECT_TRUE(cache.find(3).expired());
    EXPECT_EQ(cache.take(3), nullptr);
    // The handle lives on with the record handed over.
    EXPECT_FALSE(handle.expired());
    const express::base four = cache.find(4);
    cache.clear();
    EXPECT_TRUE(cache.find(4).expired());
    // This handle was obtained before the clear and expires with it, because the cache was the
    // record's only owner.
    EXPECT_TRUE(four.expired());
}

} // namespace
