#pragma once

// The converted elements in the order they were buffered, and the host's place among them. The
// harvest appends from the pool's thread while the host moves on and takes elements, under one
// mutex. Entries stay until the queue goes, so the host's place stays valid while more are
// appended; the elements of an entry are freed when the host moves past it.

#include "kestrum/element.h"
#include "kestrum/express.h"

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

namespace kestrum::geom {
struct geometry_conversion_result;
}

namespace kestrum::geom::impl {

class element_queue {
public:
    // Moves the record's elements, with their native elements, to the end; the first ones ever
    // buffered become the host's place. Returns how many records have brought elements so far; a
    // record without elements changes nothing.
    std::size_t append(geometry_conversion_result& record);
    // Whether anything was ever buffered.
    bool started() const;
    std::size_t size() const;
    // Whether the host's place is the last entry.
    bool at_last() const;
    // Frees the element at the host's place and its native element; the entry stays.
    void discard_current();
    // Moves the host's place to the next entry; the product of its element.
    express::base advance();
    // Hands the element at the host's place over; throws std::runtime_error when it was taken.
    std::unique_ptr<element> take_current();
    // Waits, checking every 10 ms, until an element beyond those handed out is buffered (true,
    // counting it as handed out) or `finished` is set without one (false). Host thread only.
    bool await_next(const std::atomic<bool>& finished);

private:
    struct entry {
        std::unique_ptr<element> output;
        // Empty with native output, whose elements are the native elements themselves.
        std::unique_ptr<native_element> native;
    };

    mutable std::mutex mutex_;
    std::list<entry> entries_;
    std::list<entry>::iterator current_;
    bool started_ = false;
    std::size_t records_ = 0;
    std::size_t handed_out_ = 0;
};

} // namespace kestrum::geom::impl
