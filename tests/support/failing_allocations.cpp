// The replaced global operator new of the failing-allocation test program. It would reach every
// test of a program it joined, so it has a program of its own.

#include "support/failing_allocations.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Allocations still allowed on any thread; negative while there is no limit.
std::atomic<long> allowance{-1};
// Allocations this thread makes before the one that fails; negative while none is to fail.
thread_local long passing_on_this_thread = -1;
thread_local long made_on_this_thread = 0;
// The size of the one allocation to refuse; 0 for none.
std::atomic<std::size_t> refused_size{0};

void* allocate(std::size_t bytes) {
    ++made_on_this_thread;
    if (passing_on_this_thread >= 0 && passing_on_this_thread-- == 0) {
        throw std::bad_alloc();
    }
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

void limit_allocations(long allowed) { allowance = allowed; }

void fail_allocation_on_this_thread(long passing) { passing_on_this_thread = passing; }

void fail_next_allocation_of(std::size_t bytes) { refused_size = bytes; }

long allocations_on_this_thread() { return made_on_this_thread; }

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
