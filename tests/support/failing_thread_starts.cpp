// The replaced pthread_create of a test program: it makes the real call unless a start is to fail.

#include "support/failing_thread_starts.h"

#include <atomic>
#include <cerrno>

#include <dlfcn.h>
#include <pthread.h>

namespace {

std::atomic<long> passing_starts{-1};
std::atomic<long> starts{0};

} // namespace

namespace kestrum::test {

void fail_thread_start(long passing) { passing_starts = passing; }

long thread_starts() { return starts.load(); }

} // namespace kestrum::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
    ++starts;
    if (passing_starts.load() >= 0 && passing_starts.fetch_sub(1) == 0) {
        return EAGAIN;
    }
    return create(thread, attributes, routine, argument);
}
