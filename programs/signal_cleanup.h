#pragma once

// The thread that takes SIGINT, SIGTERM, SIGHUP and SIGQUIT: the hidden entries a program is making
// beside its outputs are removed, and the program then ends by that signal.

#include <csignal>
#include <exception>
#include <iostream>
#include <system_error>
#include <thread>

#include "registered_entry.h"
#include "report_output.h"

namespace kestrum_programs {

// Before any thread starts (later ones inherit the mask) and any descriptor of its own is opened: the
// descriptors the program was handed are recorded, a closed standard stream is held, and the
// stopping signals not ignored at start go to that thread. SIGXFSZ and SIGPIPE are ignored, so that
// such a write fails with EFBIG or EPIPE, reported and cleaned up after; SIGCHLD is not, so that the
// program's children are waited for. False, with the reason said, when the thread cannot start.
inline bool start_program(const char* program) {
    impl::record_handed_descriptors();
    if (!hold_closed_standard_streams()) {
        const int error = errno;
        std::cerr << program << ": Cannot hold a closed standard stream: " << std::generic_category().message(error) << "\n";
        return false;
    }
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGCHLD, SIG_DFL);
    sigset_t stopping;
    sigemptyset(&stopping);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            sigaddset(&stopping, signal);
        }
    }
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    try {
        std::thread([stopping] {
            for (;;) {
                int signal = 0;
                if (sigwait(&stopping, &signal) == 0) {
                    impl::registered_entry::remove_all_and_end(signal);
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        std::cerr << program << ": Cannot start the thread that cleans up when a signal stops the program: "
                  << e.code().message() << "\n";
        return false;
    }
    return true;
}

// Moves the outputs into place with `renames`, a stopping signal held until they are done (or one
// failed, said on the error stream); the exit code.
template <typename Renames>
int commit(const char* program, Renames renames) {
    const impl::registered_entry::held_signals held;
    try {
        renames();
    } catch (const std::exception& e) {
        std::cerr << program << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}

} // namespace kestrum_programs
