#pragma once

#include <cerrno>
#include <iostream>
#include <string>
#include <system_error>

namespace kestrum_examples {

// Writes a program's report to the standard output and flushes it there, so that a report that is
// lost (a full disk, a closed stream) is not taken for a success. Returns `exit_code`, or 1 after
// saying on the error stream why the report could not be written.
inline int print_report(const std::string& program, const std::string& report, int exit_code) {
    // Nothing but the stream's own write runs between here and the reading of its reason.
    errno = 0;
    std::cout << report << std::flush;
    if (std::cout) {
        return exit_code;
    }
    const int error = errno;
    std::cerr << program << ": Cannot write the report to the standard output: "
              << (error != 0 ? std::generic_category().message(error) : "the stream failed") << "\n";
    return 1;
}

} // namespace kestrum_examples
