#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace kestrum::geom::impl {

// The nodes of one weld map, all of one size: cut from blocks that grow with the map, taken back
// onto a list of free nodes when the map is emptied for the next result, and given back to the heap
// a block at a time when the map goes. A finished mesh is usually destroyed on the host thread, far
// from the worker that built it, so what the heap sees of a map is a few blocks, not every node.
// Requests of another size, which an ordered map never makes, go to the heap directly, and so do
// empty ones and ones too large to cut many from a block. Not synchronised: one thread at a time.
class weld_node_pool {
public:
    weld_node_pool() = default;
    weld_node_pool(const weld_node_pool&) = delete;
    weld_node_pool& operator=(const weld_node_pool&) = delete;
    ~weld_node_pool();

    void* allocate(std::size_t bytes) {
        if (bytes == node_bytes_) {
            if (free_ != nullptr) {
                free_node* node = free_;
                free_ = node->next;
                return node;
            }
            // A block holds a whole number of nodes, so any room left in it is a node.
            if (unused_ != end_) {
                void* node = unused_;
                unused_ += slot_bytes_;
                return node;
            }
        }
        return allocate_slowly(bytes);
    }

    void deallocate(void* p, std::size_t bytes) noexcept {
        if (bytes != node_bytes_) {
            ::operator delete(p);
            return;
        }
        free_ = ::new (p) free_node{free_};
    }

private:
    struct free_node {
        free_node* next;
    };
    // Starts every block, aligned for any node that follows it.
    struct alignas(std::max_align_t) block_header {
        block_header* previous;
    };
    // The node size before the first request that can be a node. Until then no block has slots
    // (slot_bytes_ is 0), and a request of this size too goes to the heap.
    static constexpr std::size_t no_node_yet = std::numeric_limits<std::size_t>::max();

    void* allocate_slowly(std::size_t bytes);

    free_node* free_ = nullptr;
    // The part of the newest block that no node has taken yet.
    std::byte* unused_ = nullptr;
    std::byte* end_ = nullptr;
    block_header* newest_ = nullptr;
    // The size of the requests served as nodes, and the room each takes in a block: rounded up to
    // hold, aligned, the link of the free list.
    std::size_t node_bytes_ = no_node_yet;
    std::size_t slot_bytes_ = 0;
    std::size_t next_block_nodes_ = 0;
};

// Hands out a weld map's nodes from a pool of that map's own (above). Copies of an allocator, rebound
// ones included, share its pool and so compare equal and free each other's memory; a copied map gets
// a pool of its own.
template <class T>
class weld_node_allocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    weld_node_allocator() : pool_(std::make_shared<weld_node_pool>()) {}
    // Moving copies: an allocator moved from must still equal the one moved to.
    weld_node_allocator(const weld_node_allocator&) noexcept = default;
    weld_node_allocator& operator=(const weld_node_allocator&) noexcept = default;
    template <class U>
    weld_node_allocator(const weld_node_allocator<U>& other) noexcept : pool_(other.pool_) {}

    static_assert(alignof(T) <= alignof(std::max_align_t), "the pool aligns nodes for the standard types only");

    // A request larger than any object can be fails here as std::allocator's does: with
    // std::bad_array_new_length when its size in bytes does not fit a std::size_t, with
    // std::bad_alloc when it is beyond the largest object; the heap never sees it.
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        if (n > static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(T)) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(pool_->allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { pool_->deallocate(p, n * sizeof(T)); }
    weld_node_allocator select_on_container_copy_construction() const { return {}; }

    template <class U>
    bool operator==(const weld_node_allocator<U>& other) const noexcept {
        return pool_ == other.pool_;
    }

private:
    template <class U>
    friend class weld_node_allocator;
    std::shared_ptr<weld_node_pool> pool_;
};

} // namespace kestrum::geom::impl
