#pragma once

// A list that grows by appending on a thread that allocates little else. A vector that grows
// leaves its old buffer to the allocator, which keeps the memory for the next requests of that
// thread; when few come, the buffers left by one doubling after another stay resident as free
// memory as large as the list itself.

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <vector>

#include "base/huge_pages.h"

namespace kestrum::impl {

// Moves the elements of `from` to the end of `to`. When `to` has to grow it doubles as a vector
// does, and the whole small pages of the buffer it leaves go back to the system before the buffer
// is freed.
template <typename T, typename Allocator>
void append_giving_back_old_buffer(std::vector<T, Allocator>& to, std::vector<T, Allocator>& from) {
    // Moving into the grown buffer then cannot fail halfway.
    static_assert(std::is_nothrow_move_constructible_v<T>);
    if (to.capacity() - to.size() < from.size()) {
        std::vector<T, Allocator> grown(to.get_allocator());
        grown.reserve(std::max(to.size() + from.size(), to.capacity() * 2));
        grown.insert(grown.end(), std::make_move_iterator(to.begin()), std::make_move_iterator(to.end()));
        to.clear();
        discard_small_pages(to.data(), to.data() + to.capacity());
        to.swap(grown);
    }
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

} // namespace kestrum::impl
