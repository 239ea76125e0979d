#pragma once

#include <exception>
#include <iostream>

#include "signal_cleanup.h"
#include "report_output.h"

namespace kestrum_programs {

// Before any thread starts. False, with the reason said, when the clean-up thread cannot start.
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
