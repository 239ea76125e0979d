#include <cstdlib>
#include <cstring>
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

} // namespace
