#pragma once

// A census of the cancellation points the libraries reach with cancellation enabled. The program it
// joins replaces the C library's cancellation points (the calls that read, write, open, close, sync
// and wait, the stdio calls that may do so, pthread_testcancel) and records each call made while the
// calling thread's cancellation is enabled, with the stack that made it. Only observed threads are
// counted: the one that asked for it and the threads they start, apart from RocksDB's own.

#include <string>
#include <vector>

namespace kestrum::test::census {

// From now on this thread's calls are counted, and so are those of the threads it starts (RocksDB's
// excepted), and theirs in turn.
void observe_this_thread();

// A recorded call: its name and the functions on its stack, innermost first.
struct record {
    std::string call;
    std::vector<std::string> stack;
};

// The calls recorded so far.
std::vector<record> records();

// How many replaced calls observed threads made so far, whatever their cancellation's state: the
// census saw the workload at all.
long calls_seen();

} // namespace kestrum::test::census
