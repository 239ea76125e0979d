#include "values/model_arena.h"

#include "base/huge_pages.h"
#include "kestrum/storage.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace kestrum::impl {

namespace {

// Blocks start small, so that the many small models of a program cost little, and grow quickly to
// sizes the kernel can back with huge pages (one, then two of them): each small page costs a fault
// when first touched and its own freeing when the model goes, which a large model would otherwise
// pay for thousands of them. An arena that reads part of a large model starts with a huge page.
constexpr std::size_t first_block = std::size_t{64} << 10;
constexpr std::size_t small_limit = std::size_t{256} << 10;
constexpr std::size_t largest_block = std::size_t{4} << 20;
constexpr std::size_t alignment = 8;
// Blocks start at a multiple of the granule and hold whole granules. A record never straddles two
// granules, and each granule of records starts with the address of its arena, so a record finds its
// arena from its own address instead of keeping it: a word less in each of millions of records.
constexpr std::size_t granule = std::size_t{64} << 10;

// The word in front of each value tells who gave its memory.
constexpr std::uint64_t from_allocator = 0;
constexpr std::uint64_t from_arena = 1;
constexpr std::size_t word = sizeof(std::uint64_t);

thread_local model_arena* current_arena = nullptr;

std::size_t aligned(std::size_t bytes) { return (bytes + alignment - 1) & ~(alignment - 1); }

// The arena of a record, or of anything else inside a records granule.
model_arena* arena_of(const void* record) {
    const auto start = reinterpret_cast<std::uintptr_t>(record) & ~(granule - 1);
    model_arena* arena;
    std::memcpy(&arena, reinterpret_cast<const void*>(start), sizeof arena);
    return arena;
}

// Takes records from the current arena; holds nothing itself, so the shared-pointer bookkeeping
// of a record has no room for it.
template <typename T>
struct record_allocator {
    using value_type = T;

    record_allocator() noexcept = default;
    template <typename U>
    record_allocator(const record_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(current_arena->allocate_record(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) noexcept { arena_of(p)->release_record(); }

    // A living record holds the values, which its row keeps in the arena.
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
        arena_of(p)->hold_values();
    }
    template <typename U>
    void destroy(U* p) noexcept {
        model_arena* const arena = arena_of(p);
        std::destroy_at(p);
        arena->release_values();
    }

    template <typename U>
    bool operator==(const record_allocator<U>&) const noexcept {
        return true;
    }
};

} // namespace

// The arena comes first, so that the first granule of a block starts with it too.
struct model_arena::block {
    model_arena* arena;
    block* next;
    void* mapping;
    std::size_t mapped;
};

void* model_arena::block_list::take(std::size_t bytes) {
    bytes = aligned(bytes);
    if (static_cast<std::size_t>(end - next) < bytes) {
        const std::size_t header = aligned(sizeof(block));
        grown = grown == 0              ? first
                : grown < small_limit    ? grown * 4
                                         : std::min(std::max(grown * 2, huge_page_size), largest_block);
        // A request larger than a quarter block gets a block of its own size, so that the rest of
        // the current block is not thrown away for it.
        const bool own = bytes + header > grown / 4;
        const std::size_t size = own ? (header + bytes + granule - 1) & ~(granule - 1) : grown;
        // Huge-page blocks start at a multiple of the huge page size; others are moved to the
        // next multiple of the granule in a mapping made one granule larger.
        const std::size_t mapped = size >= huge_page_size ? size : size + granule;
        void* mapping = map_memory(mapped, owner->small_pages_);
        const auto address = reinterpret_cast<std::uintptr_t>(mapping);
        auto* b = reinterpret_cast<block*>((address + granule - 1) & ~(granule - 1));
        b->arena = owner;
        b->next = head;
        b->mapping = mapping;
        b->mapped = mapped;
        head = b;
        char* start = reinterpret_cast<char*>(b) + header;
        if (own) {
            grown /= 2;
            return start;
        }
        next = start;
        end = reinterpret_cast<char*>(b) + size;
    }
    void* result = next;
    next += bytes;
    return result;
}

void model_arena::block_list::release() noexcept {
    while (head != nullptr) {
        block* b = head;
        head = b->next;
        unmap_memory(b->mapping, b->mapped);
    }
    next = end = nullptr;
}

void model_arena::block_list::release_unused() noexcept {
    if (next != end) {
        discard_small_pages(next, end);
    }
}

void model_arena::block_list::release_unused_in_small_pages() noexcept {
    if (next != end) {
        refuse_huge_pages(next, end);
        discard_small_pages(next, end);
    }
}

model_arena* model_arena::make() { return new model_arena(first_block); }

model_arena::model_arena(std::size_t first_block_size) {
    values_.owner = records_.owner = this;
    values_.first = records_.first = first_block_size;
    for (block_list& list : nodes_) {
        list.owner = this;
        list.first = first_block_size;
    }
}

void* model_arena::allocate(std::size_t bytes) { return values_.take(bytes); }

void* model_arena::allocate_record(std::size_t bytes) {
    bytes = aligned(bytes);
    const auto used = reinterpret_cast<std::uintptr_t>(records_.next) % granule;
    if (records_.next == records_.end || used == 0 || granule - used < bytes) {
        // The record starts a granule; the rest of the current one stays unused.
        if (used != 0) {
            records_.next = std::min(records_.next + (granule - used), records_.end);
        }
        // A new block starts with its header, which starts with the arena; any other granule
        // starts with the arena alone.
        if (records_.next != records_.end) {
            model_arena* const self = this;
            std::memcpy(records_.take(sizeof self), &self, sizeof self);
        }
    }
    void* memory = records_.take(bytes);
    holds_.fetch_add(1, std::memory_order_relaxed);
    return memory;
}

namespace {

// Tells threads apart without a call: the thread pointer is the thread's own control block.
std::uintptr_t this_thread() noexcept { return reinterpret_cast<std::uintptr_t>(__builtin_thread_pointer()); }

} // namespace

inline bool model_arena::counted_here() const noexcept {
    const std::uintptr_t closer = closer_.load(std::memory_order_relaxed);
    return closer != 0 && closer == this_thread();
}

void model_arena::release_record() noexcept {
    if (counted_here()) {
        ++closed_records_;
    } else {
        drop_hold();
    }
}

void model_arena::hold_values() noexcept { value_holds_.fetch_add(1, std::memory_order_relaxed); }

void model_arena::release_values() noexcept {
    if (counted_here()) {
        ++closed_values_;
    } else {
        drop_value_holds(1);
    }
}

void model_arena::drop_value_holds(std::size_t count) noexcept {
    if (value_holds_.fetch_sub(count, std::memory_order_acq_rel) == count) {
        values_.release();
    }
}

void model_arena::start_closing() noexcept {
    reuse_nodes_ = false;
    closer_.store(this_thread(), std::memory_order_relaxed);
    for (model_arena* companion : companions_) {
        companion->start_closing();
    }
}

void model_arena::finish_closing() noexcept {
    // The maker's holds are still in place, so neither count reaches zero here.
    closer_.store(0, std::memory_order_relaxed);
    drop_value_holds(std::exchange(closed_values_, 0));
    drop_holds(std::exchange(closed_records_, 0));
    for (model_arena* companion : companions_) {
        companion->finish_closing();
    }
}

void model_arena::share_closing() noexcept {
    for (model_arena* companion : companions_) {
        companion->closer_.store(0, std::memory_order_relaxed);
    }
}

void model_arena::close_here() noexcept { closer_.store(this_thread(), std::memory_order_relaxed); }

record_sources::record_sources(model_arena& arena) {
    arenas_.reserve(arena.companions_.size() + 1);
    arenas_.push_back(&arena);
    arenas_.insert(arenas_.end(), arena.companions_.begin(), arena.companions_.end());
    for (std::size_t source = 0; source < arenas_.size(); ++source) {
        const model_arena::block* b = arenas_[source]->records_.head;
        holding_ += b != nullptr ? 1 : 0;
        for (; b != nullptr; b = b->next) {
            const auto begin = reinterpret_cast<std::uintptr_t>(b->mapping);
            ranges_.push_back({begin, begin + b->mapped, source});
        }
    }
    std::sort(ranges_.begin(), ranges_.end(), [](const range& a, const range& b) { return a.begin < b.begin; });
}

std::size_t record_sources::of(const void* record) const noexcept {
    const auto address = reinterpret_cast<std::uintptr_t>(record);
    const auto after = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                                        [](std::uintptr_t a, const range& r) { return a < r.begin; });
    if (after == ranges_.begin() || address >= std::prev(after)->end) {
        return arenas_.size();
    }
    return std::prev(after)->source;
}

void* model_arena::take_node(std::size_t bytes) {
    void*& free = free_nodes_[aligned(bytes) / alignment];
    if (free != nullptr) {
        void* node = free;
        std::memcpy(&free, node, sizeof free);
        return node;
    }
    return nodes_[aligned(bytes) / alignment].take(std::max(bytes, sizeof(void*)));
}

void model_arena::give_node(void* node, std::size_t bytes) noexcept {
    if (!reuse_nodes_) {
        return;
    }
    void*& free = free_nodes_[aligned(bytes) / alignment];
    std::memcpy(node, &free, sizeof free);
    free = node;
}

void* take_node(model_arena* arena, std::size_t bytes) {
    if (arena == nullptr || bytes > model_arena::largest_node) {
        // The bucket array of a large model's map, zeroed as soon as it is had.
        void* const block = ::operator new(bytes);
        advise_huge_pages(block, bytes);
        return block;
    }
    return arena->take_node(bytes);
}

void give_node(model_arena* arena, void* node, std::size_t bytes) noexcept {
    if (arena == nullptr || bytes > model_arena::largest_node) {
        ::operator delete(node);
        return;
    }
    arena->give_node(node, bytes);
}

model_arena* model_arena::companion() {
    companions_.reserve(companions_.size() + 1);
    companions_.push_back(new model_arena(huge_page_size));
    return companions_.back();
}

void model_arena::release_unused() noexcept {
    for (model_arena* companion : companions_) {
        companion->release_unused();
    }
    values_.release_unused();
    records_.release_unused();
    for (block_list& list : nodes_) {
        list.release_unused();
    }
}

void model_arena::end_in_small_pages() noexcept {
    small_pages_ = true;
    values_.release_unused_in_small_pages();
    records_.release_unused_in_small_pages();
    for (block_list& list : nodes_) {
        list.release_unused_in_small_pages();
    }
}

void model_arena::close() noexcept {
    for (model_arena* companion : companions_) {
        companion->close();
    }
    for (block_list& list : nodes_) {
        list.release();
    }
    drop_value_holds(1);
    drop_hold();
}

void model_arena::drop_hold() noexcept { drop_holds(1); }

void model_arena::drop_holds(std::size_t count) noexcept {
    if (holds_.fetch_sub(count, std::memory_order_acq_rel) == count) {
        records_.release();
        delete this;
    }
}

void model_arena_close::operator()(model_arena* arena) const noexcept { arena->close(); }

model_arena* model_arena::current() noexcept { return current_arena; }

arena_scope::arena_scope(model_arena* arena) noexcept : previous_(current_arena) { current_arena = arena; }

arena_scope::~arena_scope() { current_arena = previous_; }

void* allocate_value(std::size_t bytes) {
    void* memory;
    std::uint64_t source;
    if (current_arena != nullptr) {
        memory = current_arena->allocate(word + bytes);
        source = from_arena;
    } else {
        memory = ::operator new(word + bytes);
        source = from_allocator;
    }
    std::memcpy(memory, &source, word);
    return static_cast<char*>(memory) + word;
}

void deallocate_value(void* memory) noexcept {
    char* start = static_cast<char*>(memory) - word;
    std::uint64_t source;
    std::memcpy(&source, start, word);
    if (source == from_allocator) {
        ::operator delete(start);
    }
}

std::shared_ptr<instance_data> make_record(kestrum::file* file, const kestrum::declaration* declaration,
                                           std::uint32_t id, std::optional<variant_array> row) {
    if (current_arena == nullptr) {
        return std::make_shared<instance_data>(file, declaration, id, std::move(row));
    }
    return std::allocate_shared<instance_data>(record_allocator<instance_data>(), file, declaration, id,
                                               std::move(row));
}

} // namespace kestrum::impl
