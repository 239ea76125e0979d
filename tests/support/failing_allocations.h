#pragma once

// Control of the global operator new that the failing-allocation test program replaces: its
// allocations fail on demand, to show what the libraries do when memory runs out at that point.

#include <cstddef>

namespace kestrum::test {

// From now on, every allocation after the next `allowed` ones fails, on any thread; negative lifts
// the limit.
void limit_allocations(long allowed);

// The allocation on this thread that comes after the next `passing` ones fails, and only that one;
// negative lifts it. Memory that runs out once at a given point, while what handles the failure
// may still allocate.
void fail_allocation_on_this_thread(long passing);

// The next allocation of exactly `bytes`, on any thread, fails with std::bad_alloc, and only that
// one; 0 fails none.
void fail_next_allocation_of(std::size_t bytes);

// The next allocation on this thread of at least `bytes` that the code of a shared object whose
// file name contains `library` makes itself (not through another library) fails, and only that one;
// a null `library` fails none. Memory that runs out inside that library's own calls. With a
// `function`, the exported (mangled) name of one of its functions, only one made within it; with
// `passing`, the one after the next `passing` such allocations.
void fail_next_allocation_in(const char* library, std::size_t bytes, const char* function = nullptr,
                             long passing = 0);

// The next allocation on this thread that the code of a shared object whose file name contains
// `library` makes itself, or with `releasing` the next release of memory it makes itself, asks for
// this thread's cancellation and is then a cancellation point (pthread_testcancel); a null `library`
// makes none. A cancellation that arrives within that library's own calls, or its destructors.
void cancel_at_next_allocation_in(const char* library, bool releasing = false);

// How many of the cancellation points asked for by cancel_at_next_allocation_in were reached.
long library_cancellation_points_reached();

// Whether the allocation asked for by fail_next_allocation_in is still to fail.
bool allocation_in_library_pending();

// How many allocations this thread has made.
long allocations_on_this_thread();

} // namespace kestrum::test
