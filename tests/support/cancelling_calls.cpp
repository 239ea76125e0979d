// The replaced system calls of the cancellation-point test program. They would reach every test of a
// program they joined, so they have a program of their own. Each passes the call on to the next
// definition (the sanitizer's, then the C library's), which is the cancellation point itself.

// Fortified headers would define some of these calls inline.
#undef _FORTIFY_SOURCE

#include "support/cancelling_calls.h"
#include "support/replaced_calls.h"

#include <cstddef>

#include <pthread.h>
#include <unistd.h>

namespace {

thread_local long cancelling_call = 0;
thread_local bool ending_process = false;
thread_local long calls_made = 0;

void count_call(const char*) {
    if (++calls_made == cancelling_call) {
        if (ending_process) {
            ::_exit(0);
        }
        ::pthread_cancel(::pthread_self());
    }
}

} // namespace

namespace kestrum::test {

void cancel_at_call_on_this_thread(long nth) {
    cancelling_call = nth;
    ending_process = false;
    calls_made = 0;
}

void end_process_at_call_on_this_thread(long nth) {
    cancel_at_call_on_this_thread(nth);
    ending_process = true;
}

long calls_on_this_thread() { return calls_made; }

} // namespace kestrum::test

extern "C" {

KESTRUM_PASSED_ON(count_call, ssize_t, read, (int fd, void* buffer, std::size_t n), (fd, buffer, n))
KESTRUM_PASSED_ON(count_call, ssize_t, pread, (int fd, void* buffer, std::size_t n, off_t offset),
                  (fd, buffer, n, offset))
KESTRUM_PASSED_ON(count_call, ssize_t, pread64, (int fd, void* buffer, std::size_t n, off64_t offset),
                  (fd, buffer, n, offset))
KESTRUM_PASSED_ON(count_call, ssize_t, write, (int fd, const void* buffer, std::size_t n), (fd, buffer, n))
KESTRUM_PASSED_ON(count_call, ssize_t, pwrite, (int fd, const void* buffer, std::size_t n, off_t offset),
                  (fd, buffer, n, offset))
KESTRUM_PASSED_ON(count_call, ssize_t, pwrite64, (int fd, const void* buffer, std::size_t n, off64_t offset),
                  (fd, buffer, n, offset))
KESTRUM_PASSED_ON(count_call, int, close, (int fd), (fd))
KESTRUM_PASSED_ON(count_call, int, fsync, (int fd), (fd))
KESTRUM_PASSED_ON(count_call, int, fdatasync, (int fd), (fd))

#undef KESTRUM_PASSED_ON

KESTRUM_OPEN_PASSED_ON(count_call, open, (const char* path, int flags, ...), (path, flags, mode))
KESTRUM_OPEN_PASSED_ON(count_call, open64, (const char* path, int flags, ...), (path, flags, mode))
KESTRUM_OPEN_PASSED_ON(count_call, openat, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
KESTRUM_OPEN_PASSED_ON(count_call, openat64, (int folder, const char* path, int flags, ...),
                       (folder, path, flags, mode))

#undef KESTRUM_OPEN_PASSED_ON
}
