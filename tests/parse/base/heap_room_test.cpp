#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/heap_room.h"

namespace {

using kestrum::impl::heap_room;

// Fills more than one step of room with small blocks, as a large read does, keeping room ahead
// after each block, and checks that every block still holds what was written into it.
TEST(heap_room, small_blocks_made_while_room_is_kept_ahead_keep_their_contents) {
    for (const std::size_t text_bytes : {std::size_t{1} << 10, std::size_t{100} << 20}) {
        heap_room room(text_bytes);
        std::vector<unsigned char*> blocks;
        constexpr std::size_t block_bytes = 64;
        for (std::size_t i = 0; i < (std::size_t{40} << 20) / block_bytes; ++i) {
            auto* block = static_cast<unsigned char*>(std::malloc(block_bytes));
            ASSERT_NE(block, nullptr);
            std::memset(block, static_cast<int>(i % 251), block_bytes);
            blocks.push_back(block);
            room.keep_ahead();
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(blocks[i][0], i % 251);
            ASSERT_EQ(blocks[i][block_bytes - 1], i % 251);
            std::free(blocks[i]);
        }
    }
}

// Blocks made on a thread that has ended, every other one freed, as the workers of a read leave
// their heaps: giving the free memory back leaves the others as they were, and the heaps serve
// new blocks afterwards.
TEST(heap_room, blocks_kept_while_free_heap_memory_goes_back_keep_their_contents) {
    for (const std::size_t text_bytes : {std::size_t{1} << 10, std::size_t{100} << 20}) {
        std::vector<unsigned char*> blocks((std::size_t{16} << 20) / 256, nullptr);
        std::thread([&] {
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                // Blocks of two sizes, so that what is freed lies between what stays.
                const std::size_t bytes = i % 2 == 0 ? 64 : 448;
                blocks[i] = static_cast<unsigned char*>(std::malloc(bytes));
                ASSERT_NE(blocks[i], nullptr);
                std::memset(blocks[i], static_cast<int>(i % 251), bytes);
            }
        }).join();
        for (std::size_t i = 1; i < blocks.size(); i += 2) {
            std::free(blocks[i]);
        }
        kestrum::impl::give_back_free_heap_memory(text_bytes);
        for (std::size_t i = 0; i < blocks.size(); i += 2) {
            ASSERT_EQ(blocks[i][0], i % 251);
            ASSERT_EQ(blocks[i][63], i % 251);
        }
        std::vector<unsigned char*> fresh;
        for (std::size_t i = 0; i < blocks.size() / 2; ++i) {
            fresh.push_back(static_cast<unsigned char*>(std::malloc(448)));
            ASSERT_NE(fresh.back(), nullptr);
            std::memset(fresh.back(), 7, 448);
        }
        for (std::size_t i = 0; i < blocks.size(); i += 2) {
            ASSERT_EQ(blocks[i][0], i % 251);
            std::free(blocks[i]);
        }
        for (unsigned char* block : fresh) {
            ASSERT_EQ(block[447], 7);
            std::free(block);
        }
    }
}

// A thread that kept room ahead and ends it before its last blocks, as a worker does before the last
// chunk it reads: the blocks made before and after keep their contents, and the thread's heap
// serves blocks as before.
TEST(heap_room, blocks_made_around_the_end_of_a_threads_room_keep_their_contents) {
    for (const std::size_t text_bytes : {std::size_t{1} << 10, std::size_t{100} << 20}) {
        std::vector<unsigned char*> blocks((std::size_t{8} << 20) / 256, nullptr);
        std::thread([&] {
            for (std::size_t i = 0; i < blocks.size(); ++i) {
                if (i == blocks.size() / 2) {
                    kestrum::impl::end_room_on_this_thread(text_bytes);
                } else if (i % 1024 == 0 && i < blocks.size() / 2) {
                    kestrum::impl::keep_room_on_this_thread(text_bytes);
                }
                blocks[i] = static_cast<unsigned char*>(std::malloc(256));
                ASSERT_NE(blocks[i], nullptr);
                std::memset(blocks[i], static_cast<int>(i % 251), 256);
            }
            kestrum::impl::give_back_room_on_this_thread(text_bytes);
        }).join();
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            ASSERT_EQ(blocks[i][0], i % 251);
            ASSERT_EQ(blocks[i][255], i % 251);
            std::free(blocks[i]);
        }
    }
}

} // namespace
