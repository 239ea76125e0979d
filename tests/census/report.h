#pragma once

// The census's report: each call that breaks the rule is written at once, as a record of its own, to
// a file of the process's own in the folder KESTRUM_CENSUS_REPORTS names, so that the records
// outlive a process that ends by `_exit`, by an exec or by a signal. A stack the census saw once in
// a process is written once.

#include <cstddef>
#include <cstdint>

namespace kestrum::census {

class library_code;

// A cancellation point reached with cancellation enabled from the libraries' code: `call`, and the
// return addresses of the stack that reached it, innermost first (the census's own frames left
// out); `cut` says that the stack went on beyond them. A stack the census could not walk to its
// end is reported too (`unwalked`): the libraries' frames may lie beyond. `within_a_call`: the
// chosen test point, at an entry reached from within another call of the libraries.
struct violation {
    const char* call;
    const std::uintptr_t* frames;
    std::size_t depth;
    bool cut;
    bool unwalked;
    bool within_a_call;
};

void record(const violation& v, const library_code& code);

// Ends the process with the reason on its standard error: the census cannot do its work, and a
// census that went on would claim more than it saw.
[[noreturn]] void cannot_record(const char* what);

} // namespace kestrum::census
