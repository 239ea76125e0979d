#pragma once

// The clean-up of the hidden entries a program is making beside its outputs when SIGINT, SIGTERM,
// SIGHUP or SIGQUIT stops it; the program then ends by that signal. The removal uses only
// descriptors it holds already, so that it works also when the process is out of descriptors.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_place.h"
#include "report_output.h"

namespace kestrum_programs {
namespace impl {

// The folder `name` in `folder`, open at `inside`, made private again (rights it was given need not
// let its owner remove entries): its top-level files and empty folders, then itself (a full subfolder
// keeps it), in bounded passes as a store's threads may still add files. No new descriptor is needed.
inline void remove_folder(int folder, const char* name, int inside) {
    ::fchmod(inside, S_IRWXU);
    for (int pass = 0; pass < 16 && ::unlinkat(folder, name, AT_REMOVEDIR) != 0; ++pass) {
        try {
            for_each_name(inside, [inside](const char* entry) {
                if (::unlinkat(inside, entry, 0) != 0) {
                    ::unlinkat(inside, entry, AT_REMOVEDIR);
                }
            });
        } catch (const std::system_error&) {
        }
    }
}

// A hidden entry, removed with this object or by a stopping signal unless it was moved into place.
class registered_entry {
public:
    // Makes a hidden `entry` ("file" or "folder") with `make` (true when made, else errno says why)
    // beside the place's name and registers it, with no signal's clean-up in between, under a name
    // no other run picks: "." + the name's first 200 bytes (within the file system's limit) +
    // `marker` + 16 hexadecimal digits, random or the `digits` of an entry made with it.
    template <typename Make>
    registered_entry(const place& at, const std::string& marker, const std::string& entry, Make make,
                     std::string digits = {})
        : folder_(at.folder.get()) {
        if (digits.empty()) {
            std::random_device random;
            digits.resize(17);
            std::snprintf(digits.data(), digits.size(), "%08x%08x", random(), random());
            digits.pop_back();
        }
        name_ = "." + at.name.substr(0, 200) + marker + digits;
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(this);
        if (!make(name_)) {
            const std::string reason = std::generic_category().message(errno);
            entries_.pop_back();
            throw std::runtime_error("cannot make the new " + entry + " beside it, in the folder " + at.folder_text +
                                     ": " + reason);
        }
    }
    ~registered_entry() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!moved_) {
            remove();
        }
        std::erase(entries_, this);
    }
    registered_entry(const registered_entry&) = delete;
    registered_entry& operator=(const registered_entry&) = delete;

    const std::string& name() const { return name_; }

    // While the lock lives, a signal's clean-up waits.
    static std::unique_lock<std::mutex> signals_waiting() { return std::unique_lock<std::mutex>(mutex_); }

    // The entry, a folder, is open at `inside`; called while signals wait.
    void opened(int inside) { inside_ = inside; }

    // Renames the entry onto `target` in its folder and syncs the folder (one that may not be read,
    // opened only to make entries in, cannot be). From the first rename on, signals are held: a run
    // is never stopped between two renames.
    void rename_onto(const std::string& target) {
        std::unique_lock<std::mutex> waiting = signals_waiting();
        held_ = true;
        moved_ = ::renameat(folder_, name_.c_str(), folder_, target.c_str()) == 0;
        waiting.unlock();
        if (!moved_ || (::fsync(folder_) != 0 && errno != EBADF && errno != EINVAL)) {
            throw std::system_error(errno, std::generic_category());
        }
    }

    static void remove_all_and_end(int signal) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (held_) {
            return;
        }
        // The newest first: an entry goes before the one made ahead of it to mark it.
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            if (!(*entry)->moved_) {
                (*entry)->remove();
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
    // Never destroyed: the signal thread may use them while static objects are destroyed.
    static inline std::mutex& mutex_ = *new std::mutex;
    static inline std::vector<const registered_entry*>& entries_ = *new std::vector<const registered_entry*>;
    static inline bool held_ = false;

    void remove() const {
        if (inside_ >= 0) {
            remove_folder(folder_, name_.c_str(), inside_);
        } else if (::unlinkat(folder_, name_.c_str(), 0) != 0) {
            ::unlinkat(folder_, name_.c_str(), AT_REMOVEDIR);
        }
    }

    int folder_;
    std::string name_;
    int inside_ = -1;
    bool moved_ = false;
};

} // namespace impl

// Before any thread starts: a closed standard stream is held, and the stopping signals go to a
// thread of their own (threads started later inherit the mask); one ignored at start stays ignored.
// Ignoring SIGXFSZ and SIGPIPE makes such a write fail with EFBIG or EPIPE, which the program
// reports and cleans up after. False, with the reason said, when that thread cannot start: the
// program then ends.
inline bool start_program(const char* program) {
    hold_closed_standard_streams();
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

} // namespace kestrum_programs
