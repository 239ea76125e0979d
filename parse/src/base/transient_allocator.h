#pragma once

// Memory for the short-lived lists that one thread fills and another frees, such as what a worker
// of the parallel read hands to the thread that files it. Freed into the general allocator, such
// a list would stay with the worker's pool among the values the worker made for the model, where
// nothing reuses it once the workers are done: a large list is instead taken from the system and
// given back to it whole. Its room is reserved generously and only the pages it fills cost memory,
// so small pages serve it.

#include <cstddef>
#include <new>
#include <vector>

#include "base/huge_pages.h"

namespace kestrum::impl {

template <typename T>
struct transient_allocator {
    using value_type = T;

    // Smaller lists are few and short; the general allocator serves them well.
    static constexpr std::size_t own_mapping = std::size_t{64} << 10;

    transient_allocator() noexcept = default;
    template <typename U>
    transient_allocator(const transient_allocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        const std::size_t bytes = n * sizeof(T);
        return static_cast<T*>(bytes >= own_mapping ? map_small_pages(bytes) : ::operator new(bytes));
    }

    void deallocate(T* memory, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes >= own_mapping) {
            unmap_memory(memory, bytes);
        } else {
            ::operator delete(memory);
        }
    }

    template <typename U>
    bool operator==(const transient_allocator<U>&) const noexcept {
        return true;
    }
};

template <typename T>
using transient_vector = std::vector<T, transient_allocator<T>>;

} // namespace kestrum::impl
