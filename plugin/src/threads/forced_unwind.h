#pragma once

// A cancelled thread unwinds its stack with an exception of no C++ type, abi::__forced_unwind,
// which a catch (...) catches too: kept or swallowed, it ends the process. Every handler that
// catches everything on a thread that may be cancelled therefore begins with
// pass_on_forced_unwind(), which lets that unwinding go on untouched and returns for any other
// exception.

#include <cxxabi.h>

namespace kestrum::impl {

// Called first in a catch (...) handler: rethrows the exception being handled when it is a
// forced unwind, after `before` (what must be undone before the thread goes), and returns
// otherwise. The unwinding carries no C++ object, so its handler binds a reference to none, which
// GCC's null-reference check would report as a fault: the check is left out here.
template <typename Before>
__attribute__((no_sanitize("null"))) void pass_on_forced_unwind(Before before) {
    try {
        throw;
    } catch (const abi::__forced_unwind&) {
        before();
        throw;
    } catch (...) {
    }
}

inline void pass_on_forced_unwind() {
    pass_on_forced_unwind([] {});
}

} // namespace kestrum::impl
