#pragma once

// An object for each thread that asks for one, made on its first use there and destroyed when the
// thread ends. A thread_local object with a destructor is no way to keep one on threads that may meet
// a shortage of memory: registering its destructor allocates, and the C library ends the process when
// that allocation fails. A key of the thread library holds the object instead: setting a key's value
// allocates nothing for the first keys of a process and reports a failure as an error, so running out
// of memory here is std::bad_alloc where the object is first used.

#include <pthread.h>

#include <memory>
#include <new>
#include <system_error>

namespace kestrum::impl {

template <typename T>
class thread_owned {
public:
    thread_owned() {
        if (const int failed = ::pthread_key_create(&key_, &destroy)) {
            throw std::system_error(failed, std::generic_category(), "pthread_key_create");
        }
    }
    // The key stays for the rest of the process: threads still running may hold objects under it.
    thread_owned(const thread_owned&) = delete;
    thread_owned& operator=(const thread_owned&) = delete;

    // The calling thread's object.
    T& get() {
        if (void* held = ::pthread_getspecific(key_)) {
            return *static_cast<T*>(held);
        }
        auto made = std::make_unique<T>();
        if (::pthread_setspecific(key_, made.get()) != 0) {
            throw std::bad_alloc();
        }
        return *made.release();
    }

private:
    static void destroy(void* held) { delete static_cast<T*>(held); }

    pthread_key_t key_;
};

} // namespace kestrum::impl
