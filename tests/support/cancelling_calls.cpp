// The replaced system calls of the cancellation-point test program, and its replaced test for a
// cancellation (pthread_testcancel), which it counts. They would reach every test of a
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
thread_local long calls_made_enabled = 0;
thread_local long tests_made = 0;
thread_local long calls_before_first_test = -1;

void count_call(const char*) {
    int state = PTHREAD_CANCEL_ENABLE;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state);
    ::pthread_setcancelstate(state, nullptr);
    if (state == PTHREAD_CANCEL_ENABLE) {
        ++calls_made_enabled;
    }
    if (++calls_made == cancelling_call) {
        if (ending_process) {
            ::_exit(0);
        }
        ::pthread_cancel(::pthread_self());
    }
}

void count_test(const char*) {
    if (tests_made++ == 0) {
        calls_before_first_test = calls_made;
    }
}

} // namespace

namespace kestrum::test {

void cancel_at_call_on_this_thread(long nth) {
    cancelling_call = nth;
    ending_process = false;
    calls_made = 0;
    calls_made_enabled = 0;
    tests_made = 0;
    calls_before_first_test = -1;
}

void end_process_at_call_on_this_thread(long nth) {
    cancel_at_call_on_this_thread(nth);
    ending_process = true;
}

long calls_on_this_thread() { return calls_made; }

long calls_with_cancellation_enabled_on_this_thread() { return calls_made_enabled; }

long tests_on_this_thread() { return tests_made; }

long calls_before_first_test_on_this_thread() { return calls_before_first_test; }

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
KESTRUM_PASSED_ON(count_test, void, pthread_testcancel, (), ())

#undef KESTRUM_PASSED_ON

KESTRUM_OPEN_PASSED_ON(count_call, open, (const char* path, int flags, ...), (path, flags, mode))
KESTRUM_OPEN_PASSED_ON(count_call, open64, (const char* path, int flags, ...), (path, flags, mode))
KESTRUM_OPEN_PASSED_ON(count_call, openat, (int folder, const char* path, int flags, ...), (folder, path, flags, mode))
KESTRUM_OPEN_PASSED_ON(count_call, openat64, (int folder, const char* path, int flags, ...),
                       (folder, path, flags, mode))

#undef KESTRUM_OPEN_PASSED_ON
}
