#pragma once

// How a test program replaces a C library call: its own definition, exported from the program so
// that the libraries' calls reach it, does what the program needs (`first`, a function called with
// the call's name) and passes the call on to the next definition (the sanitizer's, then the C
// library's). Included by one source of the program only, with fortified headers off, which would
// define some of these calls inline.

#include <cstdarg>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>

namespace kestrum::test::replaced {

template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// Whether an open's flags call for a mode argument.
inline bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

} // namespace kestrum::test::replaced

#define KESTRUM_PASSED_ON(first, result, name, parameters, arguments)                                          \
    result name parameters {                                                                                   \
        first(#name);                                                                                          \
        static auto* const next = kestrum::test::replaced::next_definition<result parameters>(#name);          \
        return next arguments;                                                                                 \
    }

#define KESTRUM_OPEN_PASSED_ON(first, name, parameters, arguments)                                             \
    int name parameters {                                                                                      \
        first(#name);                                                                                          \
        mode_t mode = 0;                                                                                       \
        if (kestrum::test::replaced::takes_mode(flags)) {                                                      \
            va_list rest;                                                                                      \
            va_start(rest, flags);                                                                             \
            mode = va_arg(rest, mode_t);                                                                       \
            va_end(rest);                                                                                      \
        }                                                                                                      \
        static auto* const next = kestrum::test::replaced::next_definition<int parameters>(#name);             \
        return next arguments;                                                                                 \
    }
