#pragma once

// Cancellation acts only where the libraries choose. A deferred cancellation unwinds the thread from
// whatever cancellation point it meets: a read or a wait inside RocksDB (which is no more
// cancellation-safe than exception-safe), a write to the caller's stream (which then fails for
// good), a log write in a catch handler or in libstdc++'s noexcept code (either ends the process),
// or the seam between two steps of one operation (which leaves it half done). So every public call
// that may reach a system call or a wait runs whole with the thread's cancellation held off: it is
// either a public entry, which acts on a cancellation asked for earlier before anything changed and
// then holds, or a plain hold. Whatever the libraries call within a call only holds: it never tests,
// so a call without an entry of its own is never cancelled in its middle. A cancellation asked for
// during a call acts at the next call's entry, or at the caller's own next cancellation point.
//
// Not part of the interface: templates of the public headers use these.

#include <pthread.h>

namespace kestrum::impl {

// Holds the thread's cancellation off for its lifetime, without acting on one: for every call the
// libraries make within another (a store's read or write, a guard's call), for public calls that
// write to the caller's stream or log, and for destructors, noexcept functions and whatever may run
// inside a catch handler, where unwinding would end the process. Ending the hold does not act on a
// cancellation asked for meanwhile.
class held_cancellation {
public:
    held_cancellation() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    held_cancellation(const held_cancellation&) = delete;
    held_cancellation& operator=(const held_cancellation&) = delete;
    ~held_cancellation() { ::pthread_setcancelstate(previous_, nullptr); }

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

// The entry of a public call, made before the call changed anything: the one place the libraries
// act on a cancellation. Where the thread's cancellation is enabled (the outermost call, on the
// caller's thread), a cancellation asked for earlier unwinds here, as an exception of the call would,
// unless the thread is handling or unwinding an exception, where a second unwinding would end the
// process; then the call runs whole with cancellation held off. Made within another call it is a
// plain hold.
class library_call {
public:
    library_call();
    library_call(const library_call&) = delete;
    library_call& operator=(const library_call&) = delete;
    ~library_call() { ::pthread_setcancelstate(previous_, nullptr); }

private:
    int previous_ = PTHREAD_CANCEL_ENABLE;
};

// Starts a thread of the libraries' own: no cancellation acts in it, for nothing there may unwind.
inline void hold_cancellation_for_good() noexcept { ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr); }

} // namespace kestrum::impl
