#pragma once

// A hidden entry a program makes beside an output, and its rename into place. Until it is moved,
// it is removed with its object or when a stopping signal ends the program; the removal uses only
// descriptors held already, so that it works also when the process is out of descriptors.

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_place.h"

namespace kestrum_programs::impl {

// The folder `name` in `folder`, open at `inside`, and its subfolder open at `held`, made private again
// (given rights need not let their owner remove entries): the subfolder's files, the folder's files and
// empty folders, then itself, in bounded passes as a store's threads may still add files.
inline void remove_folder(int folder, const char* name, int inside, int held = -1) {
    ::fchmod(held, S_IRWXU);
    ::fchmod(inside, S_IRWXU);
    for (int pass = 0; pass < 16 && ::unlinkat(folder, name, AT_REMOVEDIR) != 0; ++pass) {
        for (const int at : {held, inside}) {
            try {
                for_each_name(at, [at](const char* entry) {
                    static_cast<void>(::unlinkat(at, entry, 0) == 0 || ::unlinkat(at, entry, AT_REMOVEDIR) == 0);
                });
            } catch (const std::system_error&) {
            }
        }
    }
}

// 16 random hexadecimal digits: a name no other run picks.
inline std::string random_digits() {
    std::random_device random;
    char digits[17];
    std::snprintf(digits, sizeof digits, "%08x%08x", random(), random());
    return digits;
}

class registered_entry {
public:
    // Makes a hidden `entry` ("file" or "folder") with `make` (true when made, else errno says why)
    // beside the place's name, named "." + the name's first 200 bytes (within the file system's limit)
    // + `marker` + random_digits(), and registers it with no signal's clean-up in between. Only what
    // was made is registered: the room for it is taken before. A failure says what it stands for, `said`.
    template <typename Make>
    registered_entry(const place& at, const std::string& marker, const std::string& entry, Make make,
                     const std::string& said = "")
        : folder_(at.folder.get()), removal_(entry == "folder" ? AT_REMOVEDIR : 0) {
        name_ = "." + at.name.substr(0, 200) + marker + random_digits();
        const std::lock_guard<std::mutex> lock(mutex_);
        entries_.reserve(entries_.size() + 1);
        if (!make(name_)) {
            const int error = errno;
            throw std::runtime_error("cannot make the new " + (said.empty() ? entry : said) + " beside it, in the folder " +
                                     at.folder_text + ": " + std::generic_category().message(error));
        }
        entries_.push_back(this);
    }
    ~registered_entry() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (std::erase(entries_, this) != 0) {
            remove();
        }
    }
    registered_entry(const registered_entry&) = delete;
    registered_entry& operator=(const registered_entry&) = delete;

    const std::string& name() const { return name_; }

    // The entry, a folder, is open at `inside`, a subfolder of it at `held`, for a signal's clean-up.
    void opened(int inside, int held = -1) {
        const std::lock_guard<std::mutex> lock(mutex_);
        inside_ = inside;
        held_folder_ = held;
    }

    // Another entry took its name: nothing is removed by that name.
    void forget() {
        const std::lock_guard<std::mutex> lock(mutex_);
        std::erase(entries_, this);
    }

    // Renames the entry, or its subfolder `inner` (the entry then left to its maker), onto `target` in its
    // folder, no longer the clean-up's, and syncs the folder (one opened only to make entries in cannot be).
    void rename_onto(const std::string& target, const char* inner = nullptr) {
        std::unique_lock<std::mutex> waiting(mutex_);
        check(::renameat(inner ? inside_ : folder_, inner ? inner : name_.c_str(), folder_, target.c_str()));
        std::erase(entries_, this);
        waiting.unlock();
        if (::fsync(folder_) != 0) {
            fail_if(errno != EBADF && errno != EINVAL, errno);
        }
    }

    // While it lives, as the outputs are renamed into place, a stopping signal waits: no run stops
    // between two renames. Its end ends the program by a signal that came meanwhile; a signal taken
    // before, whose thread may still wait for the lock, ends it at its start.
    class held_signals {
    public:
        held_signals() { held(true); }
        ~held_signals() { held(false); }
        held_signals(const held_signals&) = delete;
        held_signals& operator=(const held_signals&) = delete;

    private:
        static void held(bool now) {
            const std::lock_guard<std::mutex> lock(mutex_);
            held_ = now;
            if (arrived_ != 0) {
                end_by(arrived_);
            }
        }
    };

    // A stopping signal ends the program at once, or when the signals are no longer held.
    static void remove_all_and_end(int signal) {
        arrived_ = signal;
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!held_) {
            end_by(signal);
        }
    }

private:
    // Never destroyed: the signal thread may use them while static objects are destroyed.
    static inline std::mutex& mutex_ = *new std::mutex;
    static inline std::vector<const registered_entry*>& entries_ = *new std::vector<const registered_entry*>;
    static inline bool held_ = false;
    static inline std::atomic<int> arrived_ = 0;

    // With the lock taken: removes what was not moved into place, then ends the program by `signal`.
    static void end_by(int signal) {
        for (const registered_entry* entry : entries_) {
            entry->remove();
        }
        std::signal(signal, SIG_DFL);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);
    }

    void remove() const {
        if (inside_ >= 0) {
            remove_folder(folder_, name_.c_str(), inside_, held_folder_);
        } else {
            ::unlinkat(folder_, name_.c_str(), removal_);
        }
    }

    int folder_;
    int removal_; // A folder not yet opened is removed by its name only while empty.
    std::string name_;
    int inside_ = -1;
    int held_folder_ = -1;
};

} // namespace kestrum_programs::impl
