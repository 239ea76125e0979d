#pragma once

#include <exception>
#include <iostream>

#include "signal_cleanup.h"
#include "report_output.h"

namespace kestrum_programs {

// What a program does first, before any thread starts: a closed standard stream gets a descriptor
// that takes nothing, and the stopping signals go to the thread that cleans up. False, with the
// reason on the error stream, when that thread cannot start.
inline bool start_program(const char* program) {
    hold_closed_standard_streams();
    try {
        clean_up_on_signals();
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << "\n";
        return false;
    }
    return true;
}

} // namespace kestrum_programs
