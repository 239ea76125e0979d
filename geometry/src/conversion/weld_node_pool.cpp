#include "kestrum/weld_node_allocator.h"

#include <algorithm>

namespace kestrum::geom::impl {

namespace {

// A map of a few vertices takes one small block; a large one takes blocks that double up to a cap
// below 64 KiB: releasing a chunk of that size or more makes the C library's heap first sort through
// its caches of small chunks, under the lock of the heap of the thread that built the mesh.
constexpr std::size_t first_block_nodes = 16;
constexpr std::size_t largest_block_bytes = std::size_t{32} << 10;

} // namespace

weld_node_pool::~weld_node_pool() {
    while (newest_ != nullptr) {
        block_header* previous = newest_->previous;
        ::operator delete(newest_);
        newest_ = previous;
    }
}

void* weld_node_pool::allocate_slowly(std::size_t bytes) {
    // The first request that a block can hold a first batch of becomes the node size; an empty one
    // never does, as it has no room for the free list's link.
    if (node_bytes_ == no_node_yet && bytes > 0 &&
        bytes <= (largest_block_bytes - sizeof(block_header)) / first_block_nodes) {
        constexpr std::size_t link = alignof(free_node);
        node_bytes_ = bytes;
        slot_bytes_ = (std::max(bytes, sizeof(free_node)) + link - 1) / link * link;
        next_block_nodes_ = first_block_nodes;
    }
    if (slot_bytes_ == 0 || bytes != node_bytes_) {
        return ::operator new(bytes);
    }
    // The newest block is used up (its nodes are all handed out, taken back ones included).
    const std::size_t nodes = next_block_nodes_;
    const std::size_t most_nodes = (largest_block_bytes - sizeof(block_header)) / slot_bytes_;
    next_block_nodes_ = std::min(nodes * 2, most_nodes);
    auto* memory = static_cast<std::byte*>(::operator new(sizeof(block_header) + nodes * slot_bytes_));
    newest_ = ::new (memory) block_header{newest_};
    std::byte* first = memory + sizeof(block_header);
    unused_ = first + slot_bytes_;
    end_ = first + nodes * slot_bytes_;
    return first;
}

} // namespace kestrum::geom::impl
