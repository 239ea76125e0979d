#pragma once

// Control of the system calls that the cancellation-point test program replaces (read, pread, write,
// pwrite, open, openat, close, fsync, fdatasync): each is a cancellation point, and one of them, on
// demand, asks for its own thread's cancellation before it goes on, as another thread's
// pthread_cancel arriving just then would, or ends the process there.

namespace kestrum::test {

// From now on, the `nth` of these calls that this thread makes (counted from 1) asks for this
// thread's cancellation first; 0 asks for none. The count starts again.
void cancel_at_call_on_this_thread(long nth);

// The same, the `nth` call ending the process at once (`_exit`) instead, before it goes on: what a
// kill at that moment leaves behind.
void end_process_at_call_on_this_thread(long nth);

// How many of these calls this thread made since the count started.
long calls_on_this_thread();

// How many of them it made with its cancellation enabled: the calls at which a cancellation asked for
// earlier would have acted.
long calls_with_cancellation_enabled_on_this_thread();

// How many times this thread tested for a cancellation (pthread_testcancel) since the count started,
// and how many of the calls above it had made before its first test (-1 before any).
long tests_on_this_thread();
long calls_before_first_test_on_this_thread();

} // namespace kestrum::test
