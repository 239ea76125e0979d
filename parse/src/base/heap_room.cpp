#include "base/heap_room.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include "base/huge_pages.h"

namespace kestrum::impl {

namespace {

// A step below the largest request that the allocator learns to serve from its heap rather than
// from a mapping of its own, so that a request of this size grows the heap by it.
constexpr std::size_t step = std::size_t{30} << 20;
// Smaller reads are over before a step would pay for itself.
constexpr std::size_t smallest_read = std::size_t{8} << 20;

// Gives back the pages of the block the thread's heap would hand out next, after asking that they
// no longer come as huge pages when `small_pages_from_now` is set.
void give_back_next_block(std::size_t text_bytes, bool small_pages_from_now) noexcept {
    if (text_bytes < smallest_read) {
        return;
    }
    void* const block = std::malloc(step);
    if (block != nullptr) {
        if (small_pages_from_now) {
            refuse_huge_pages(block, static_cast<char*>(block) + step);
        }
        discard_small_pages(block, static_cast<char*>(block) + step);
        std::free(block);
    }
}

} // namespace

heap_room::heap_room(std::size_t text_bytes) noexcept : active_(text_bytes >= smallest_read) {
    if (active_) {
        end_ = current_end();
        grow();
    }
}

char* heap_room::current_end() noexcept { return static_cast<char*>(::sbrk(0)); }

void heap_room::grow() noexcept {
    char* const before = current_end();
    void* block = std::malloc(step);
    char* after = current_end();
    // Room still free at the top of the heap is part of the step, but not much of it.
    const auto grown = [&] { return after >= before + step / 2; };
    if (!grown() && !tried_) {
        // The allocator served the request from a mapping of its own; given back, that mapping
        // teaches it to serve requests of this size from the heap.
        std::free(block);
        block = std::malloc(step);
        after = current_end();
    }
    tried_ = true;
    std::free(block);
    end_ = current_end();
    if (block == nullptr || !grown() || end_ != after) {
        // The heap does not grow this way (another allocator, this thread's allocations come from
        // elsewhere, room left by a model closed before, or the room went back to the system at
        // once): nothing more is tried.
        active_ = false;
        return;
    }
    advise_huge_pages(before, static_cast<std::size_t>(after - before));
}

void give_back_room_on_this_thread(std::size_t text_bytes) noexcept { give_back_next_block(text_bytes, false); }

void end_room_on_this_thread(std::size_t text_bytes) noexcept { give_back_next_block(text_bytes, true); }

void keep_room_on_this_thread(std::size_t text_bytes) noexcept {
    if (text_bytes < smallest_read) {
        return;
    }
    // Served from a mapping of its own the first time, the step teaches the allocator to serve it
    // from the heap, as for heap_room.
    void* const block = std::malloc(step);
    if (block != nullptr) {
        advise_huge_pages(block, step);
        std::free(block);
    }
}

void give_back_free_heap_memory(std::size_t text_bytes) noexcept {
    if (text_bytes < smallest_read) {
        return;
    }
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

} // namespace kestrum::impl
