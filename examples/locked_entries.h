#pragma once

// The hidden entries the programs make beside their outputs (".<name>.writing-<pid>-<random>" for
// a file, ".<name>.importing-<pid>-<random>" for a folder), each locked (flock) by the run that
// made it for as long as it lives. A run that is killed cannot remove its own, and a store's
// write-ahead log alone takes hundreds of megabytes of preallocated space; the lock, which the
// system lets go with the process, tells a later run which of the entries in a folder no live run
// holds, and those it removes.

#include <cerrno>
#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_descriptor.h"

namespace kestrum_examples::impl {

// A hidden name beside `name` that no other attempt, of this or another run, uses. The name's
// first 200 bytes are kept, so that the hidden name stays within the file system's limit however
// long the name is.
inline std::string hidden_name(const std::string& name, bool is_folder) {
    constexpr std::size_t kept_name = 200;
    thread_local std::mt19937_64 numbers{std::random_device{}()};
    std::ostringstream hidden;
    hidden << "." << name.substr(0, kept_name) << (is_folder ? ".importing-" : ".writing-") << ::getpid() << "-"
           << std::hex << numbers();
    return hidden.str();
}

// Whether `name` has the form of a hidden entry's name.
inline bool is_hidden_name(const std::string& name) {
    const std::size_t random = name.rfind('-');
    if (name.empty() || name.front() != '.' || random == std::string::npos || random + 1 == name.size() ||
        name.find_first_not_of("0123456789abcdef", random + 1) != std::string::npos) {
        return false;
    }
    const std::size_t pid = name.rfind('-', random - 1);
    if (pid == std::string::npos || pid + 1 == random ||
        name.find_first_not_of("0123456789", pid + 1) < random) {
        return false;
    }
    const std::string before = name.substr(0, pid);
    for (const std::string purpose : {".writing", ".importing"}) {
        if (before.size() > purpose.size() + 1 &&
            before.compare(before.size() - purpose.size(), purpose.size(), purpose) == 0) {
            return true;
        }
    }
    return false;
}

// Removes `name` in the open `folder`, with all it holds; 0, or the first error.
inline int remove_tree(int folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISDIR(status.st_mode)) {
        return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
    }
    const int inside = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inside < 0) {
        return errno;
    }
    DIR* listing = ::fdopendir(inside);
    if (listing == nullptr) {
        const int error = errno;
        ::close(inside);
        return error;
    }
    std::vector<std::string> names;
    for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
        const std::string entry_name = entry->d_name;
        if (entry_name != "." && entry_name != "..") {
            names.push_back(entry_name);
        }
    }
    int error = 0;
    for (const std::string& entry_name : names) {
        if (const int failed = remove_tree(::dirfd(listing), entry_name); error == 0) {
            error = failed;
        }
    }
    ::closedir(listing);
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && error == 0) {
        error = errno;
    }
    return error;
}

// Whether `lock` (an open description that holds the lock) is still the entry `name` in `folder`.
inline bool still_named(int folder, const std::string& name, const unique_descriptor& lock) {
    struct stat named {};
    struct stat locked {};
    return ::fstatat(folder, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(lock.get(), &locked) == 0 &&
           named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

// Makes the hidden entry `name` in the open `folder`, a private empty file or folder, and locks it
// for this run. Returns the lock, or nothing with `error` set: EEXIST when the name is taken or a
// later run's clean-up came between the making and the locking, and another name is to be tried.
inline unique_descriptor make_locked(int folder, const std::string& name, bool is_folder, int& error) {
    unique_descriptor lock;
    if (is_folder) {
        if (::mkdirat(folder, name.c_str(), 0700) != 0) {
            error = errno;
            return {};
        }
        lock = unique_descriptor(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    } else {
        lock = unique_descriptor(
            ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock) {
            error = errno;
            return {};
        }
    }
    // A clean-up that took the lock first removes the entry; one that comes later finds it held.
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || !still_named(folder, name, lock)) {
        error = EEXIST;
        return {};
    }
    error = 0;
    return lock;
}

// Removes from the open `folder` each hidden entry of this user that no live run holds. What
// cannot be listed, opened or removed is left as it is: a clean-up never stands in a run's way.
inline void remove_left_entries(int folder) {
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return;
    }
    DIR* listing = ::fdopendir(listed);
    if (listing == nullptr) {
        ::close(listed);
        return;
    }
    std::vector<std::string> names;
    for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
        if (is_hidden_name(entry->d_name)) {
            names.push_back(entry->d_name);
        }
    }
    ::closedir(listing);
    for (const std::string& name : names) {
        const unique_descriptor lock(
            ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat status {};
        if (lock && ::fstat(lock.get(), &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) &&
            status.st_uid == ::geteuid() && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0 &&
            still_named(folder, name, lock)) {
            remove_tree(folder, name);
        }
    }
}

} // namespace kestrum_examples::impl
