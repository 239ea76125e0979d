#include "support/failing_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Allocations still allowed; negative while there is no limit.
std::atomic<long> allowance{-1};
// The size of the one allocation to refuse; 0 for none.
std::atomic<std::size_t> refused_size{0};

void* allocate(std::size_t bytes) {
    long left = allowance.load();
    while (left >= 0) {
        if (left == 0) {
            throw std::bad_alloc();
        }
        if (allowance.compare_exchange_weak(left, left - 1)) {
            break;
        }
    }
    std::size_t refused = bytes;
    if (bytes != 0 && refused_size.compare_exchange_strong(refused, 0)) {
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) {
        return p;
    }
    throw std::bad_alloc();
}

void* allocate(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return allocate(bytes);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

namespace kestrum::test {

void allow_allocations(long count) { allowance = count; }

void fail_next_allocation_of(std::size_t bytes) { refused_size = bytes; }

} // namespace kestrum::test

void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t& t) noexcept { return allocate(bytes, t); }
void* operator new[](std::size_t bytes, const std::nothrow_t& t) noexcept { return allocate(bytes, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
