#pragma once

// Allocations that fail on demand. failing_allocations.cpp replaces the global operator new, so
// every allocation of a program that links it (its libraries' included) goes through these
// switches: such a program runs tests of nothing else.

#include <cstddef>

namespace kestrum::test {

// Only `count` more allocations succeed, every one after them fails with std::bad_alloc; a
// negative count lifts the limit.
void allow_allocations(long count);

// The next allocation of exactly `bytes` fails with std::bad_alloc, and only that one; 0 fails none.
void fail_next_allocation_of(std::size_t bytes);

} // namespace kestrum::test
