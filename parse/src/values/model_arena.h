#pragma once

// Bulk memory for a model read from text. A read makes some six million small objects per
// hundred megabytes (records, attribute rows, the heap cells of strings and lists); handing each
// to the general allocator and back costs more than parsing them. While an arena is current on a
// thread, those objects come from large blocks of the arena instead, and are given back together
// when the model goes.
//
// Values are never reused one by one: an edit that replaces or removes a value read from text
// leaves its bytes in the arena until the model goes, which is bounded by what was read, while the
// values that edits make come from the general allocator as before.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kestrum/instance_data.h"

namespace kestrum::impl {

class model_arena {
public:
    // A new arena, held once by its maker; `close` gives that hold back.
    static model_arena* make();

    model_arena(const model_arena&) = delete;
    model_arena& operator=(const model_arena&) = delete;

    // `bytes` of memory aligned to 8, valid while the values are held. Throws std::bad_alloc.
    void* allocate(std::size_t bytes);

    // Memory for one record (with its shared-pointer bookkeeping). Handles may keep that
    // bookkeeping beyond the model, so record memory lives until the last record is given back
    // and the arena is closed. A record may even be kept alive beyond the model, so the values
    // live until the last record is destroyed and the arena is closed.
    void* allocate_record(std::size_t bytes);
    void release_record() noexcept;
    void hold_values() noexcept;
    void release_values() noexcept;

    // Memory for a map node of at most `largest_node` bytes, reused once given back.
    static constexpr std::size_t largest_node = 64;
    void* take_node(std::size_t bytes);
    void give_node(void* node, std::size_t bytes) noexcept;
    // The model is going: from now until `finish_closing`, nodes given back are not kept for
    // reuse, since their blocks go as a whole right after, and the records that the calling
    // thread destroys, of this arena and its companions, count their holds here to give them
    // back together: an atomic operation on the arena for each of millions of records costs as
    // much as destroying them. Records destroyed on other threads give back theirs at once.
    void start_closing() noexcept;
    void finish_closing() noexcept;
    // The records of each companion are about to be destroyed on a thread of its own, which calls
    // `close_here` first: until then no thread counts their holds. Once those threads are done,
    // `start_closing` again gives the counting back to the thread that closes the model.
    void share_closing() noexcept;
    void close_here() noexcept;

    // An arena for another thread that reads into the same model at the same time, since an arena
    // hands out memory to one thread only. It is closed with this one; call it on the thread that
    // closes this one.
    model_arena* companion();

    // The rest of the current block of each list, of this arena and its companions, goes back to
    // the system: touched in whole huge pages but not used yet, it would otherwise be held for the
    // model's life. Memory handed out later touches it again.
    void release_unused() noexcept;

    // The same for this arena alone, whose fresh memory is touched in small pages from now on: for
    // a thread about to make the last values of a read, whose last huge page would otherwise stay
    // filled in part while the other threads fill theirs.
    void end_in_small_pages() noexcept;

    // Gives back the maker's hold, of this arena and its companions: the node blocks go now, the
    // value blocks once no record lives, the record blocks with the last record's bookkeeping.
    void close() noexcept;

    // The arena the rows and records made on this thread come from; null for the general
    // allocator.
    static model_arena* current() noexcept;

private:
    friend class record_sources;
    struct block;
    struct block_list {
        block* head = nullptr;
        char* next = nullptr;
        char* end = nullptr;
        std::size_t grown = 0;
        std::size_t first = 0;
        model_arena* owner = nullptr;

        void* take(std::size_t bytes);
        void release() noexcept;
        void release_unused() noexcept;
        void release_unused_in_small_pages() noexcept;
    };

    explicit model_arena(std::size_t first_block_size);
    ~model_arena() = default;
    void drop_hold() noexcept;
    void drop_holds(std::size_t count) noexcept;
    void drop_value_holds(std::size_t count) noexcept;
    bool counted_here() const noexcept;

    block_list values_;
    block_list records_;
    // Per size in words: the nodes of one map lie together in the order they were made, which
    // is close to the order the map is walked in, rather than among those of the other maps.
    block_list nodes_[largest_node / 8 + 1];
    // Per size in words, the nodes given back, each holding the next.
    void* free_nodes_[largest_node / 8 + 1] = {};
    bool reuse_nodes_ = true;
    bool small_pages_ = false;
    std::vector<model_arena*> companions_;
    // The maker's hold and one per record not yet given back.
    std::atomic<std::size_t> holds_{1};
    // The maker's hold and one per record not yet destroyed.
    std::atomic<std::size_t> value_holds_{1};
    // The thread that closes the model while it counts the holds its records give back (0:
    // none), and what it counted.
    std::atomic<std::uintptr_t> closer_{0};
    std::size_t closed_records_ = 0;
    std::size_t closed_values_ = 0;
};

// Which arena of a model each record comes from: the model's own arena is 0, its companions follow
// in the order they were made, and count() - 1 stands for the general allocator.
class record_sources {
public:
    explicit record_sources(model_arena& arena);

    std::size_t count() const noexcept { return arenas_.size() + 1; }
    // How many of the arenas hold records.
    std::size_t holding() const noexcept { return holding_; }
    std::size_t of(const void* record) const noexcept;
    // The arena of a source; null for the general allocator.
    model_arena* arena(std::size_t source) const noexcept {
        return source < arenas_.size() ? arenas_[source] : nullptr;
    }

private:
    struct range {
        std::uintptr_t begin;
        std::uintptr_t end;
        std::size_t source;
    };
    std::vector<model_arena*> arenas_;
    // The blocks of records of every arena, by address.
    std::vector<range> ranges_;
    std::size_t holding_ = 0;
};

// Makes an arena current on this thread for its lifetime (null: the general allocator).
class arena_scope {
public:
    explicit arena_scope(model_arena* arena) noexcept;
    arena_scope(const arena_scope&) = delete;
    arena_scope& operator=(const arena_scope&) = delete;
    ~arena_scope();

private:
    model_arena* previous_;
};

// Memory for a row block or a heap cell: from the current arena, else from the general
// allocator. `deallocate` tells the two apart by a word kept in front of the memory, so a value
// may be freed whatever arena (if any) is current then.
void* allocate_value(std::size_t bytes);
void deallocate_value(void* memory) noexcept;

// A new record, from the current arena when there is one.
std::shared_ptr<instance_data> make_record(kestrum::file* file, const kestrum::declaration* declaration,
                                           std::uint32_t id, std::optional<variant_array> row = std::nullopt);
} // namespace kestrum::impl
