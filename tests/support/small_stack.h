#pragma once

// Runs work on a thread with a small stack, to show that its depth does not grow with the input.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <functional>
#include <system_error>

namespace kestrum::test {

// Room for ordinary calls, also with sanitizer instrumentation, but far too little for one frame per
// level of a structure nested many thousand levels deep.
inline constexpr std::size_t small_stack_bytes = 512 * 1024;

// Runs `work` on a new thread whose stack holds `bytes` and waits for it; what it throws is thrown
// here.
inline void on_small_stack(const std::function<void()>& work, std::size_t bytes = small_stack_bytes) {
    struct call {
        const std::function<void()>* work;
        std::exception_ptr failure;
    } c{&work, nullptr};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, bytes);
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attributes,
        [](void* p) -> void* {
            auto* c = static_cast<call*>(p);
            try {
                (*c->work)();
            } catch (...) {
                c->failure = std::current_exception();
            }
            return nullptr;
        },
        &c);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "cannot start a small-stack thread");
    }
    pthread_join(thread, nullptr);
    if (c.failure) {
        std::rethrow_exception(c.failure);
    }
}

} // namespace kestrum::test
