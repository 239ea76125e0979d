#pragma once

// Which code is the libraries': the executable parts of every object loaded from within the folders
// the census was given (the libraries' own folder and the test plug-ins'), told apart by address. What the
// process loads or unloads later is seen at the next question.

#include <cstdint>

namespace kestrum::census {

// Where the census is running at all: the folders were given.
bool libraries_named();

// A view of the libraries' code, made again whenever the process loaded or unloaded objects since the
// last; kept as it is while a view is held.
class library_code {
public:
    library_code();
    library_code(const library_code&) = delete;
    library_code& operator=(const library_code&) = delete;
    ~library_code();

    // Whether the process has loaded any of the libraries.
    bool loaded() const;
    // Whether `address` lies in the libraries' code, in a function of their own.
    bool contains(std::uintptr_t address) const;
    // Whether `address` lies in the census's own code.
    bool census_own(std::uintptr_t address) const;
};

} // namespace kestrum::census
