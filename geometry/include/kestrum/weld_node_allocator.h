#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>

namespace kestrum::geom::impl {

// The nodes of one weld map, all of one size: cut from blocks that grow with the map, taken back
// onto a list of free nodes when the map is emptied for the next result, and given back to the heap
// a block at a time when the map goes. A finished mesh is usually destroyed on the host thread, far
// from the worker that built it, so what the heap sees of a map is a few blocks, not every node.
// Requests of another size, which an ordered map never makes, go to the heap directly.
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
                unused_ += bytes;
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

    void* allocate_slowly(std::size_t bytes);

    free_node* free_ = nullptr;
    // The part of the newest block that no node has taken yet.
    std::byte* unused_ = nullptr;
    std::byte* end_ = nullptr;
    block_header* newest_ = nullptr;
    std::size_t node_bytes_ = 0;
    std::size_t next_block_nodes_ = 0;
};

// Hands out a weld map's nodes from a pool of that map's own (above). The pool is made on the first
// node; a copied map gets a pool of its own, and a moved-from map starts a new one when it is
// filled again.
template <class T>
class weld_node_allocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    weld_node_allocator() noexcept = default;
    weld_node_allocator(const weld_node_allocator&) noexcept = default;
    weld_node_allocator(weld_node_allocator&& other) noexcept : pool_(std::move(other.pool_)) {}
    template <class U>
    weld_node_allocator(const weld_node_allocator<U>& other) noexcept : pool_(other.pool_) {}
    weld_node_allocator& operator=(const weld_node_allocator&) noexcept = default;
    weld_node_allocator& operator=(weld_node_allocator&& other) noexcept {
        pool_ = std::move(other.pool_);
        return *this;
    }

    static_assert(alignof(T) <= alignof(std::max_align_t), "the pool aligns nodes for the standard types only");

    T* allocate(std::size_t n) {
        if (!pool_) {
            pool_ = std::make_shared<weld_node_pool>();
        }
        return static_cast<T*>(pool_->allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { pool_->deallocate(p, n * sizeof(T)); }
    weld_node_allocator select_on_container_copy_construction() const noexcept { return {}; }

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
