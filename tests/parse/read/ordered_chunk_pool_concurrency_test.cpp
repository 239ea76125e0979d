// Worker threads make the chunks of an ordered pool ahead of the thread that takes them: each chunk
// once, never `ahead` or more beyond the one being taken, a failed chunk's exception in place of
// its result, and a clean end however early the taking thread stops.

#include "read/ordered_chunk_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::test {
namespace {

using impl::ordered_chunk_pool;

struct made {
    std::size_t index;
};

// What the workers of a test saw: how often each chunk was made, and chunks made too far ahead of
// the one the taking thread had named.
struct watch {
    explicit watch(std::size_t chunks) : times_made(chunks) {}

    std::vector<std::atomic<int>> times_made;
    // Named before the pool is asked for the chunk, so never behind the pool's own mark.
    std::atomic<std::size_t> taking{0};
    std::atomic<int> too_far_ahead{0};
};

// Starts `workers` threads on `pool` that make chunk i as {i}, and throw for chunk `failing`.
void start(ordered_chunk_pool<made>& pool, watch& seen, unsigned workers, std::size_t ahead, std::size_t failing) {
    pool.start(workers, ahead, [&] {
        return [&pool, &seen, ahead, failing] {
            pool.serve([&](std::size_t i) {
                if (i >= seen.taking.load() + ahead) {
                    ++seen.too_far_ahead;
                }
                ++seen.times_made[i];
                if (i == failing) {
                    throw std::runtime_error("chunk " + std::to_string(i));
                }
                return std::make_unique<made>(made{i});
            });
        };
    });
}

TEST(ordered_chunk_pool_concurrency, chunks_come_in_order_each_made_once_within_reach) {
    constexpr std::size_t chunks = 300;
    for (const unsigned workers : {1u, 2u, 5u}) {
        for (const std::size_t ahead : {std::size_t{1}, std::size_t{2}, std::size_t{6}}) {
            watch seen(chunks);
            {
                ordered_chunk_pool<made> pool(chunks);
                start(pool, seen, workers, ahead, chunks);
                for (std::size_t i = 0; i < chunks; ++i) {
                    seen.taking = i;
                    std::unique_ptr<made>& chunk = pool.take(i);
                    ASSERT_NE(chunk, nullptr) << i;
                    EXPECT_EQ(chunk->index, i);
                    // The chunks taken are the taking thread's to drop.
                    chunk.reset();
                }
            }
            for (std::size_t i = 0; i < chunks; ++i) {
                EXPECT_EQ(seen.times_made[i].load(), 1) << workers << " workers, chunk " << i;
            }
            EXPECT_EQ(seen.too_far_ahead.load(), 0) << workers << " workers, " << ahead << " ahead";
        }
    }
}

// The taking thread stops at a chunk that failed, or takes a few and goes, while workers wait for
// room or are still making chunks; the pool ends and joins them all.
TEST(ordered_chunk_pool_concurrency, failures_reach_the_taker_and_an_early_end_joins_the_workers) {
    constexpr std::size_t chunks = 40;
    const struct {
        const char* what;
        std::size_t failing;
        std::size_t taken;
    } cases[] = {
        {"the first chunk fails", 0, 1},
        {"a chunk in the middle fails", 17, 18},
        {"the last chunk fails", chunks - 1, chunks},
        {"the taker leaves after a few chunks", chunks, 3},
        {"the taker leaves before a failed chunk", 20, 5},
    };
    for (const auto& c : cases) {
        for (const unsigned workers : {1u, 3u}) {
            watch seen(chunks);
            {
                ordered_chunk_pool<made> pool(chunks);
                start(pool, seen, workers, 4, c.failing);
                for (std::size_t i = 0; i < c.taken; ++i) {
                    seen.taking = i;
                    if (i == c.failing) {
                        try {
                            pool.take(i);
                            ADD_FAILURE() << c.what << ": chunk " << i << " taken";
                        } catch (const std::runtime_error& failure) {
                            EXPECT_EQ(std::string(failure.what()), "chunk " + std::to_string(i)) << c.what;
                        }
                    } else {
                        EXPECT_EQ(pool.take(i)->index, i) << c.what;
                    }
                }
            }
            for (std::size_t i = 0; i < chunks; ++i) {
                EXPECT_LE(seen.times_made[i].load(), 1) << c.what << ", chunk " << i;
            }
            EXPECT_EQ(seen.too_far_ahead.load(), 0) << c.what;
        }
    }
}

} // namespace
} // namespace kestrum::test
