#pragma once

// Control of pthread_create, which the program that links failing_thread_starts.cpp replaces: a
// thread start fails on demand, as it does when the user's processes reach their limit, however
// the thread is made (std::thread among them).

namespace kestrum::test {

// The thread start after the next `passing` ones fails with EAGAIN, and only that one; negative
// fails none.
void fail_thread_start(long passing);

// How many threads the process started (or tried to) so far.
long thread_starts();

} // namespace kestrum::test
