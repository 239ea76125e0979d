#pragma once

#include <cerrno>
#include <iostream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace kestrum_programs {

// A standard stream the program was started without (`>&-`) is held by a descriptor that takes no
// writes, of the root folder's path alone (no /dev needed), so that no file opened later takes its
// number and receives the report; false, errno saying why, where it cannot be held.
inline bool hold_closed_standard_streams() {
    for (int stream = 0; stream <= 2; ++stream) {
        // The lowest free number is taken: the streams before it are open or held.
        if (::fcntl(stream, F_GETFD) < 0 && ::open("/", O_PATH | O_DIRECTORY) != stream) {
            return false;
        }
    }
    return true;
}

// A report that is lost (a full disk, a closed stream) is no success: 1, with the reason said.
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

} // namespace kestrum_programs
