#pragma once

// The hidden files and folders a program is making beside its outputs, and what becomes of them
// when the program is stopped: on SIGINT or SIGTERM each of them is removed and the program ends
// with 128 + the signal's number, so that an interrupted run leaves every output as it was. A file
// that would grow past the file-size limit makes its write fail with EFBIG, and a write to a pipe
// whose reader is gone fails with EPIPE, instead of ending the program, so that the program can say
// so and clean up.

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace kestrum_examples {

namespace impl {

class hidden_entries {
public:
    static hidden_entries& instance() {
        static hidden_entries entries;
        return entries;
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

    // Removes every entry and ends the process with `exit_code`; no entry is moved into place
    // after this started.
    [[noreturn]] void remove_all_and_exit(int exit_code) {
        mutex_.lock();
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
};

} // namespace impl

// Called first in main, before any thread starts: SIGINT and SIGTERM are then taken by a thread
// of their own, which removes the hidden entries and ends the program, while every other thread
// (the ones started later inherit this) leaves them to it. SIGXFSZ and SIGPIPE are ignored.
inline void clean_up_on_signals() {
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGINT);
    sigaddset(&stopping, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
    std::thread([stopping] {
        int signal = 0;
        while (sigwait(&stopping, &signal) != 0) {
        }
        impl::hidden_entries::instance().remove_all_and_exit(128 + signal);
    }).detach();
}

} // namespace kestrum_examples
