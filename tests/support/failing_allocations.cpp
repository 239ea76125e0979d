// The replaced global operator new of the failing-allocation test program. It would reach every
// test of a program it joined, so it has a program of its own.

#include "support/failing_allocations.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <pthread.h>

namespace {

// Allocations still allowed on any thread; negative while there is no limit.
std::atomic<long> allowance{-1};
// Allocations this thread makes before the one that fails; negative while none is to fail.
thread_local long passing_on_this_thread = -1;
thread_local long made_on_this_thread = 0;
// The size of the one allocation to refuse; 0 for none.
std::atomic<std::size_t> refused_size{0};
// The library whose next allocation on this thread of at least `library_bytes` fails; none while null.
thread_local const char* failing_library = nullptr;
thread_local std::size_t library_bytes = 0;
// How many of those allocations pass before the one that fails.
thread_local long library_passing = 0;
// The library whose next allocation, or release, on this thread is a cancellation point; none
// while null.
thread_local const char* cancelling_library = nullptr;
thread_local bool cancelling_at_release = false;
std::atomic<long> cancellation_points_reached{0};

// Whether the code at `caller` lies in `library`.
bool made_by(const char* library, const void* caller) {
    Dl_info info{};
    return library != nullptr && caller != nullptr && ::dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
           std::strstr(info.dli_fname, library) != nullptr;
}

// The code of the function within which that allocation is to fail; none while null.
thread_local std::pair<const void*, const void*> failing_function;

// Whether this thread's stack passes through the failing function.
bool within_failing_function() {
    void* frames[64];
    const int depth = ::backtrace(frames, 64);
    return std::any_of(frames, frames + depth, [](const void* frame) {
        return frame >= failing_function.first && frame < failing_function.second;
    });
}

// Asks for this thread's cancellation and reaches a cancellation point, once, when the code at
// `caller` lies in the cancelling library.
void cancel_if_called_by(const void* caller, bool releasing) {
    if (cancelling_at_release == releasing && made_by(cancelling_library, caller)) {
        cancelling_library = nullptr;
        ++cancellation_points_reached;
        ::pthread_cancel(::pthread_self());
        ::pthread_testcancel();
    }
}

void release(void* p, const void* caller) noexcept {
    cancel_if_called_by(caller, true);
    std::free(p);
}

void* allocate(std::size_t bytes, const void* caller = nullptr) {
    ++made_on_this_thread;
    cancel_if_called_by(caller, false);
    if (bytes >= library_bytes && made_by(failing_library, caller) &&
        (failing_function.first == nullptr || within_failing_function()) && library_passing-- == 0) {
        failing_library = nullptr;
        throw std::bad_alloc();
    }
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

void* allocate(std::size_t bytes, const std::nothrow_t&, const void* caller) noexcept {
    try {
        return allocate(bytes, caller);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

} // namespace

namespace kestrum::test {

void limit_allocations(long allowed) { allowance = allowed; }

void fail_allocation_on_this_thread(long passing) { passing_on_this_thread = passing; }

void fail_next_allocation_of(std::size_t bytes) { refused_size = bytes; }

void fail_next_allocation_in(const char* library, std::size_t bytes, const char* function, long passing) {
    failing_library = library;
    library_bytes = bytes;
    library_passing = passing;
    failing_function = {};
    void* symbol = nullptr;
    Dl_info info{};
    if (const char* start = function != nullptr ? static_cast<const char*>(::dlsym(RTLD_DEFAULT, function)) : nullptr;
        start != nullptr && ::dladdr1(start, &info, &symbol, RTLD_DL_SYMENT) != 0) {
        failing_function = {start, start + static_cast<const ElfW(Sym)*>(symbol)->st_size};
    }
}

void cancel_at_next_allocation_in(const char* library, bool releasing) {
    cancelling_library = library;
    cancelling_at_release = releasing;
}

long library_cancellation_points_reached() { return cancellation_points_reached; }

bool allocation_in_library_pending() { return failing_library != nullptr; }

long allocations_on_this_thread() { return made_on_this_thread; }

} // namespace kestrum::test

// Each passes on the code that called it, which tells the library that allocates.
void* operator new(std::size_t bytes) { return allocate(bytes, __builtin_return_address(0)); }
void* operator new[](std::size_t bytes) { return allocate(bytes, __builtin_return_address(0)); }
void* operator new(std::size_t bytes, const std::nothrow_t& t) noexcept {
    return allocate(bytes, t, __builtin_return_address(0));
}
void* operator new[](std::size_t bytes, const std::nothrow_t& t) noexcept {
    return allocate(bytes, t, __builtin_return_address(0));
}
void operator delete(void* p) noexcept { release(p, __builtin_return_address(0)); }
void operator delete[](void* p) noexcept { release(p, __builtin_return_address(0)); }
void operator delete(void* p, std::size_t) noexcept { release(p, __builtin_return_address(0)); }
void operator delete[](void* p, std::size_t) noexcept { release(p, __builtin_return_address(0)); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p, __builtin_return_address(0)); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p, __builtin_return_address(0)); }
