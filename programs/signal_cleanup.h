#pragma once

// What a stopping signal removes: the hidden files and folders a program is making beside its
// outputs. On SIGINT, SIGTERM, SIGHUP (a closed terminal) or SIGQUIT each of them is removed and the
// program then ends by that signal, as it would have without the clean-up, so that a calling shell
// sees 128 + its number and a script's loop stops on Ctrl-C. The removal needs nothing it does not
// hold already (no path, no new descriptor), so that it works also when the process is out of
// descriptors. Once the program starts to move its outputs into place it holds these signals to
// the end, so that a run is never stopped between two renames: it ends with its own exit code. A
// file that would grow past the file-size limit makes its write fail with EFBIG, and a write to a
// pipe whose reader is gone fails with EPIPE, instead of ending the program, so that the program
// can say so and clean up.

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kestrum_programs {

namespace impl {

// A hidden entry a program is making, known to the signal clean-up for as long as this object
// lives, and removed with it unless it was moved into place.
class registered_entry {
public:
    // Takes charge of the entry `name` just made in the open `folder`: it is removed also when it
    // cannot be registered.
    registered_entry(int folder, std::string name) : folder_(folder), name_(std::move(name)) {
        const std::lock_guard<std::mutex> lock(state().mutex);
        try {
            state().entries.push_back(this);
        } catch (...) {
            remove();
            throw;
        }
    }
    ~registered_entry() {
        const std::lock_guard<std::mutex> lock(state().mutex);
        if (!moved_) {
            remove();
        }
        std::erase(state().entries, this);
    }
    registered_entry(const registered_entry&) = delete;
    registered_entry& operator=(const registered_entry&) = delete;

    // While the lock lives, a signal's clean-up waits: one that comes meanwhile is dealt with once
    // it is let go.
    static std::unique_lock<std::mutex> signals_waiting() { return std::unique_lock<std::mutex>(state().mutex); }

    // The entry, a folder, is open at `inside` from now on; called while signals wait.
    void opened(int inside) { inside_ = inside; }

    // Runs `move`, which puts the entry in its place, with no signal's clean-up in between: a
    // stopped program removes the entry only before the move starts.
    template <typename Move>
    void move_into_place(Move move) {
        const std::unique_lock<std::mutex> waiting = signals_waiting();
        move();
        moved_ = true;
    }

    // From now to the end of the process a stopping signal ends nothing: the program goes on with
    // moving its outputs into place and ends with its own exit code.
    static void hold_signals() {
        const std::lock_guard<std::mutex> lock(state().mutex);
        state().held = true;
    }

    // Unless signals are held, removes every entry and ends the process by `signal`; no entry is
    // moved into place after this started.
    static void remove_all_and_end(int signal) {
        state().mutex.lock();
        if (state().held) {
            state().mutex.unlock();
            return;
        }
        for (const registered_entry* entry : state().entries) {
            if (!entry->moved_) {
                entry->remove();
            }
        }
        std::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }

private:
    // Never destroyed: the signal thread may still use it while the program ends and its static
    // objects are destroyed.
    struct registry {
        std::mutex mutex;
        std::vector<const registered_entry*> entries;
        bool held = false;
    };
    static registry& state() {
        static registry* const registered = new registry;
        return *registered;
    }

    // Removes the entry with the descriptors held already: a file, or a folder's files and then the
    // folder, in a bounded number of passes (a store's background work may still add files).
    void remove() const {
        if (inside_ < 0) {
            if (::unlinkat(folder_, name_.c_str(), 0) != 0) {
                ::unlinkat(folder_, name_.c_str(), AT_REMOVEDIR);
            }
            return;
        }
        constexpr int passes = 16;
        for (int pass = 0; pass < passes && ::unlinkat(folder_, name_.c_str(), AT_REMOVEDIR) != 0; ++pass) {
            ::lseek(inside_, 0, SEEK_SET);
            alignas(8) char entries[4096];
            for (long length; (length = ::syscall(SYS_getdents64, inside_, entries, sizeof entries)) > 0;) {
                for (long at = 0; at < length;) {
                    const auto* found = reinterpret_cast<const dirent64*>(entries + at);
                    ::unlinkat(inside_, found->d_name, 0);
                    at += found->d_reclen;
                }
            }
        }
    }

    int folder_;
    std::string name_;
    int inside_ = -1;
    bool moved_ = false;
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
                    impl::registered_entry::remove_all_and_end(signal);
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
inline void hold_signals() { impl::registered_entry::hold_signals(); }

} // namespace kestrum_programs
