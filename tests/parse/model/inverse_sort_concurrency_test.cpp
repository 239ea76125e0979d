// Inverse records sorted on several threads come out as the comparison sort orders them, and
// records removed on several threads leave what one thread leaves, whatever the number of threads
// and however the referenced ids spread.

#include "model/inverse_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestrum::test {
namespace {

using impl::inverse_record;

std::vector<inverse_record> random_records(std::size_t count, std::uint32_t lowest, std::uint32_t highest) {
    std::mt19937 random(7);
    std::uniform_int_distribution<std::uint32_t> id(lowest, highest);
    std::uniform_int_distribution<int> small(0, 3);
    std::vector<inverse_record> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Few types, positions and referrers, so that records of one id often tie on some of them.
        records.push_back({id(random), static_cast<std::uint32_t>(small(random) * 1000 + 1),
                           static_cast<std::uint16_t>(small(random)), static_cast<std::int16_t>(small(random) - 1)});
    }
    return records;
}

TEST(inverse_sort_concurrency, any_number_of_threads_sorts_alike) {
    const struct {
        const char* what;
        std::size_t count;
        std::uint32_t lowest;
        std::uint32_t highest;
    } cases[] = {
        {"ids of a large model", 300'000, 1, 800'000},
        {"few distinct ids", 300'000, 0, 40},
        {"one id that every record refers to", 300'000, 9, 9},
        {"ids near the largest", 300'000, 0xFFFF0000u, 0xFFFFFFFFu},
        {"ids spread over the whole range", 300'000, 0, 0xFFFFFFFFu},
        {"too few records to share", 5'000, 1, 800},
    };
    for (const auto& c : cases) {
        std::vector<inverse_record> expected = random_records(c.count, c.lowest, c.highest);
        const std::vector<inverse_record> unsorted = expected;
        std::sort(expected.begin(), expected.end(), impl::inverse_index::record_less);
        for (const unsigned threads : {1u, 2u, 4u, 7u}) {
            // As the reader leaves them: with room reserved beyond the records, or exactly sized.
            for (const std::size_t room : {std::size_t{0}, 3 * c.count}) {
                std::vector<inverse_record> records;
                records.reserve(c.count + room);
                records = unsorted;
                impl::sort_inverse_records(records, threads);
                EXPECT_TRUE(records == expected) << c.what << ", " << threads << " threads, room " << room;
            }
        }
    }
}

TEST(inverse_sort_concurrency, any_number_of_threads_removes_alike) {
    const struct {
        const char* what;
        std::size_t count;
        bool (*doomed)(std::uint32_t referenced_id);
    } cases[] = {
        {"none", 300'000, [](std::uint32_t) { return false; }},
        {"all", 300'000, [](std::uint32_t) { return true; }},
        {"every id divisible by 5", 300'000, [](std::uint32_t id) { return id % 5 == 0; }},
        // Sorted, the records of these ids lie across the stretches of two or more threads.
        {"a block of ids", 300'000, [](std::uint32_t id) { return id >= 200'000 && id < 500'000; }},
        {"too few records to share", 5'000, [](std::uint32_t id) { return id % 3 == 0; }},
    };
    for (const auto& c : cases) {
        std::vector<inverse_record> records = random_records(c.count, 1, 800'000);
        std::sort(records.begin(), records.end(), impl::inverse_index::record_less);
        std::vector<inverse_record> expected = records;
        std::erase_if(expected, [&](const inverse_record& r) { return c.doomed(r.referenced_id); });
        for (const unsigned threads : {1u, 2u, 3u, 8u}) {
            std::vector<inverse_record> kept = records;
            // Each test keeps its verdict on the last id it saw, as the model's test does.
            const std::size_t removed = impl::remove_inverse_records(kept, threads, [&] {
                return [&, last = std::uint32_t{0}, verdict = false, seen = false](const inverse_record& r) mutable {
                    if (!seen || r.referenced_id != last) {
                        last = r.referenced_id;
                        verdict = c.doomed(last);
                        seen = true;
                    }
                    return verdict;
                };
            });
            EXPECT_EQ(removed, records.size() - expected.size()) << c.what << ", " << threads << " threads";
            EXPECT_TRUE(kept == expected) << c.what << ", " << threads << " threads";
        }
    }
}

} // namespace
} // namespace kestrum::test
