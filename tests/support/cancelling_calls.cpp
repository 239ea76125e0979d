// The replaced system calls of the cancellation-point test program. They would reach every test of a
// program they joined, so they have a program of their own. Each passes the call on to the next
// definition (the sanitizer's, then the C library's), which is the cancellation point itself.

// Fortified headers would define some of these calls inline.
#undef _FORTIFY_SOURCE

#include "support/cancelling_calls.h"

#include <cstdarg>
#include <cstddef>

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

thread_local long cancelling_call = 0;
thread_local long calls_made = 0;

void count_call() {
    if (++calls_made == cancelling_call) {
        ::pthread_cancel(::pthread_self());
    }
}

template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(::dlsym(RTLD_NEXT, name));
}

// Whether an open's flags call for a mode argument.
bool takes_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

} // namespace

namespace kestrum::test {

void cancel_at_call_on_this_thread(long nth) {
    cancelling_call = nth;
    calls_made = 0;
}

long calls_on_this_thread() { return calls_made; }

} // namespace kestrum::test

extern "C" {

#define KESTRUM_PASSED_ON(result, name, parameters, arguments)                                                 \
    result name parameters {                                                                                   \
        count_call();                                                                                          \
        static auto* const next = next_definition<result parameters>(#name);                                   \
        return next arguments;                                                                                 \
    }

KESTRUM_PASSED_ON(ssize_t, read, (int fd, void* buffer, std::size_t n), (fd, buffer, n))
KESTRUM_PASSED_ON(ssize_t, pread, (int fd, void* buffer, std::size_t n, off_t offset), (fd, buffer, n, offset))
KESTRUM_PASSED_ON(ssize_t, pread64, (int fd, void* buffer, std::size_t n, off64_t offset), (fd, buffer, n, offset))
KESTRUM_PASSED_ON(ssize_t, write, (int fd, const void* buffer, std::size_t n), (fd, buffer, n))
KESTRUM_PASSED_ON(ssize_t, pwrite, (int fd, const void* buffer, std::size_t n, off_t offset),
                  (fd, buffer, n, offset))
KESTRUM_PASSED_ON(ssize_t, pwrite64, (int fd, const void* buffer, std::size_t n, off64_t offset),
                  (fd, buffer, n, offset))
KESTRUM_PASSED_ON(int, close, (int fd), (fd))
KESTRUM_PASSED_ON(int, fsync, (int fd), (fd))
KESTRUM_PASSED_ON(int, fdatasync, (int fd), (fd))

#undef KESTRUM_PASSED_ON

#define KESTRUM_OPEN_PASSED_ON(name, parameters, arguments)                                                    \
    int name parameters {                                                                                      \
        count_call();                                                                                          \
        mode_t mode = 0;                                                                                       \
        if (takes_mode(flags)) {                                                                               \
            va_list rest;                                                                                      \
            va_start(rest, flags);                                                                             \
            mode = va_arg(rest, mode_t);                                                                       \
            va_end(rest);                                                                                      \
        }                                                                                                      \
        static auto* const next = next_definition<int parameters>(#name);                                      \
        return next arguments;                                                                                 \
    }

KESTRUM_OPEN_PASSED_ON(open, (const char* path, int flags, ...), (path, flags, mode))
KESTRUM_OPEN_PASSED_ON(open64, (const char* path, int flags, ...), (path, flags, mode))
KESTRUM_OPEN_PASSED_ON(openat, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
KESTRUM_OPEN_PASSED_ON(openat64, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))

#undef KESTRUM_OPEN_PASSED_ON
}
