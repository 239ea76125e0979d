#pragma once

// Room on huge pages for the small heap objects a read makes. A full read fills the process heap
// with the buffers of its strings and lists, one after another and hardly any given back, and the
// heap grows by a little more than each request needs: every small page of it costs a page fault
// on first touch. Growing the heap by a large step at once, and advising huge pages for the step
// before anything touches it, serves the same buffers with a small part of the faults.
//
// The allocator's own rule is put to use: once a request of a step's size that it served from a
// mapping of its own is given back, it serves requests up to that size from its heap, and keeps
// that much free heap before giving memory back to the system, for the rest of the process.

#include <cstddef>

namespace kestrum::impl {

class heap_room {
public:
    // Room is kept ahead for reads of at least `text_bytes` that fill the heap; for less, nothing
    // is done.
    explicit heap_room(std::size_t text_bytes) noexcept;
    heap_room(const heap_room&) = delete;
    heap_room& operator=(const heap_room&) = delete;

    // Cheap enough to call after each instance: grows the heap by another step once the room
    // made last is used up.
    void keep_ahead() noexcept {
        if (active_ && current_end() != end_) {
            grow();
        }
    }

private:
    static char* current_end() noexcept;
    void grow() noexcept;

    bool active_;
    bool tried_ = false;
    char* end_ = nullptr;
};

// The same for a thread that reads part of a large text beside the reading thread. The allocator
// gives such a thread a heap of its own, which grows by small pages as well and whose top the
// program cannot see; asking for a step and giving it back before each part the thread reads keeps
// a step of room ahead there, advised before anything touches it. Does nothing for a text of
// `text_bytes` that heap_room would leave alone.
void keep_room_on_this_thread(std::size_t text_bytes) noexcept;

// For a thread that kept room and is done: the room's last huge page, touched whole but filled only
// in part, would stay resident with the model, one for every thread, since the allocator gives back
// nothing from the top of a thread's heap. A step asked for again begins where the filled part
// ends; its whole small pages go back to the system before it is given back.
void give_back_room_on_this_thread(std::size_t text_bytes) noexcept;

// For a thread that kept room and is about to make the last values of a read: the room's last huge
// page, filled in part, would stay so while the other threads fill theirs. A step asked for again
// begins where the filled part ends; its whole small pages go back to the system and take small
// pages only from now on, before it is given back. The thread keeps no more room afterwards.
void end_room_on_this_thread(std::size_t text_bytes) noexcept;

// For a read whose worker threads have ended: what they freed (the lists each part of the text
// filled before the reading thread took them) lies between the records they made, in heaps of
// their own that no thread fills any more, and would stay resident with the model. The whole pages
// of free memory in every heap go back to the system. Does nothing for a text of `text_bytes` that
// heap_room would leave alone.
void give_back_free_heap_memory(std::size_t text_bytes) noexcept;

} // namespace kestrum::impl
