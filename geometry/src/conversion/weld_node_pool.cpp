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
    if (node_bytes_ == 0 && bytes >= sizeof(free_node)) {
        node_bytes_ = bytes;
        next_block_nodes_ = first_block_nodes;
    }
    if (bytes != node_bytes_) {
        return ::operator new(bytes);
    }
    // The newest block is used up (its nodes are all handed out, taken back ones included).
    const std::size_t nodes = next_block_nodes_;
    const std::size_t most_nodes = (largest_block_bytes - sizeof(block_header)) / bytes;
    next_block_nodes_ = std::max<std::size_t>(1, std::min(nodes * 2, most_nodes));
    auto* memory = static_cast<std::byte*>(::operator new(sizeof(block_header) + nodes * bytes));
    newest_ = ::new (memory) block_header{newest_};
    std::byte* first = memory + sizeof(block_header);
    unused_ = first + bytes;
    end_ = first + nodes * bytes;
    return first;
}

} // namespace kestrum::geom::impl
