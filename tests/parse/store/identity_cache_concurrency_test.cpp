// Threads that insert records under the same numbers at the same moment all get the record that
// was inserted first, and the cache keeps no other.

#include "store/identity_cache.h"

#include "kestrum/instance_data.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/at_once.h"

namespace {

TEST(identity_cache_concurrency, threads_inserting_one_number_at_once_all_get_the_first_record) {
    constexpr std::size_t thread_count = 8;
    constexpr std::uint32_t number_count = 2000;
    kestrum::impl::identity_cache cache;
    // Gives one list per thread, with one entry per number whether found or inserted, so a
    // number's record sits at index number - 1: `kept[t][0]` is what thread t got for #1.
    const auto kept = kestrum::test::on_threads_at_once(thread_count, [&] {
        std::vector<const kestrum::instance_data*> mine;
        for (std::uint32_t number = 1; number <= number_count; ++number) {
            if (const express::base found = cache.find(number); !found.expired()) {
                mine.push_back(found.data());
                continue;
            }
            auto record = std::make_shared<kestrum::instance_data>(nullptr, nullptr, number);
            // Another thread may have inserted this number since the find above; `insert` then
            // returns the earlier record, so its result is noted and not the candidate's address.
            mine.push_back(cache.insert(number, std::move(record)).data());
        }
        return mine;
    });
    for (std::uint32_t number = 1; number <= number_count; ++number) {
        const express::base cached = cache.find(number);
        // Ends the test on an expired handle, since the next check reads the id through it.
        ASSERT_FALSE(cached.expired()) << number;
        EXPECT_EQ(cached.id(), number);
        for (std::size_t t = 0; t < thread_count; ++t) {
            EXPECT_EQ(kept[t][number - 1], cached.data()) << "#" << number << ", thread " << t;
        }
    }
}

} // namespace
