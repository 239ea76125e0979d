#pragma once

// The hidden files and folders a program is making beside its outputs, and what becomes of them
// when the program is stopped: on SIGINT, SIGTERM, SIGHUP (a closed terminal) or SIGQUIT each of
// them is removed and the program ends with 128 + the signal's number, so that an interrupted run
// leaves every output as it was. Once the program starts to move its outputs into place it holds
// these signals to the end, so that a run is never stopped between two renames: it ends with its
// own exit code. A file that would grow past the file-size limit makes its write fail with EFBIG,
// and a write to a pipe whose reader is gone fails with EPIPE, instead of ending the program, so
// that the program can say so and clean up.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace kestrum_examples {

namespace impl {

class hidden_entries {
public:
    // Never destroyed: the signal thread may still use it while the program ends and its static
    // objects are destroyed.
    static hidden_entries& instance() {
        static hidden_entries* const entries = new hidden_entries;
        return *entries;
    }

    // Runs `make`, which makes `entry` and returns 0, or the error that kept it from doing so, and
    // keeps the entry made, with no signal's clean-up in between. Returns what `make` returned.
    template <typename Make>
    int add(const std::filesystem::path& entry, Make make) {
        const std::lock_guard<std::mutex> lock(mutex_);
        const int error = make();
        if (error == 0) {
            entries_.push_back(entry);
        }
        return error;
    }

    // Runs `move`, which puts `entry` in its place, with no signal's clean-up in between: a
    // stopped program removes the entry only before the move starts.
    template <typename Move>
    void move_into_place(const std::filesystem::path& entry, Move move) {
        const std::lock_guard<std::mutex> lock(mutex_);
        move();
        forget(entry);
    }

    // Removes `entry` (and what it holds) and forgets it.
    void remove(const std::filesystem::path& entry) {
        const std::lock_guard<std::mutex> lock(mutex_);
        remove_whole(entry);
        forget(entry);
    }

    // From now to the end of the process a stopping signal ends nothing: the program goes on with
    // moving its outputs into place and ends with its own exit code.
    void hold_signals() {
        const std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }

    // Unless signals are held, removes every entry and ends the process with `exit_code`; no entry
    // is moved into place after this started.
    void remove_all_and_exit(int exit_code) {
        mutex_.lock();
        if (held_) {
            mutex_.unlock();
            return;
        }
        for (const std::filesystem::path& entry : entries_) {
            remove_whole(entry);
        }
        ::_exit(exit_code);
    }

private:
    hidden_entries() = default;

    void forget(const std::filesystem::path& entry) {
        entries_.erase(std::remove(entries_.begin(), entries_.end(), entry), entries_.end());
    }

    // Another thread (a store's background work) may still add files to a folder while it is
    // removed; the removal is tried again until nothing is left.
    static void remove_whole(const std::filesystem::path& entry) {
        constexpr int attempts = 100;
        std::error_code error;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            std::filesystem::remove_all(entry, error);
            if (!error) {
                return;
            }
        }
    }

    std::mutex mutex_;
    std::vector<std::filesystem::path> entries_;
    bool held_ = false;
};

} // namespace impl

// Called first in main, before any thread starts: the stopping signals are then taken by a thread
// of their own, which removes the hidden entries and ends the program, while every other thread
// (the ones started later inherit this) leaves them to it. A signal the program was started with
// ignored (SIGHUP under nohup, SIGINT in a background job) stays ignored. SIGXFSZ and SIGPIPE are
// ignored. Throws std::runtime_error when that thread cannot be started.
inline void clean_up_on_signals() {
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopping;
    sigemptyset(&stopping);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            sigaddset(&stopping, signal);
        }
    }
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &stopping, &before);
    try {
        std::thread([stopping] {
            for (;;) {
                int signal = 0;
                if (sigwait(&stopping, &signal) == 0) {
                    impl::hidden_entries::instance().remove_all_and_exit(128 + signal);
                }
            }
        }).detach();
    } catch (const std::system_error& e) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw std::runtime_error(std::string("Cannot start the thread that cleans up when a signal stops the program: ") +
                                 e.code().message());
    }
}

// Called just before the first output is moved into place: from then on the program is not
// stopped by a signal, and ends with its own exit code once every output is in place.
inline void hold_signals() {
    impl::hidden_entries::instance().hold_signals();
}

} // namespace kestrum_examples
