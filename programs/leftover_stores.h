#pragma once

// What a killed import leaves, and how a later run knows it: an import makes its store in one
// hidden folder beside DIR, ".<name>.kestrum-import-<16 hexadecimal digits>", and marks it with a
// file ".kestrum-import-<the same digits>" inside it that the run holds locked (flock) for as long
// as it lives. A killed run cannot remove its own folder, and a store's write-ahead log alone takes
// hundreds of megabytes of preallocated space; the system lets the lock go with the process, and a
// later run that places a store in the same folder removes each such folder of its user whose mark
// no live run holds. Nothing else is ever removed: no other name, no folder without its mark, no
// folder inside one (never a recursive removal).

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_place.h"
#include "unique_descriptor.h"

namespace kestrum_programs::impl {

inline const std::string import_marker = ".kestrum-import-";

// The 16 digits of an import's hidden folder named `name`, or nothing for any other name.
inline std::optional<std::string> import_digits(const std::string& name) {
    constexpr std::size_t digits = 16;
    const std::size_t at = name.size() - std::min(name.size(), digits);
    if (name.size() < 2 + import_marker.size() + digits || name.front() != '.' ||
        name.compare(at - import_marker.size(), import_marker.size(), import_marker) != 0 ||
        name.find_first_not_of("0123456789abcdef", at) != std::string::npos) {
        return std::nullopt;
    }
    return name.substr(at);
}

// Makes the mark of the import folder open at `inside`, locked by this run: made under a name no
// clean-up looks for, locked, then renamed, so that no clean-up ever finds a mark unlocked. Any
// failure to lock (a network file system without its lock service) is thrown with its reason.
inline unique_descriptor make_mark(int inside, const std::string& digits) {
    const char* const made = ".kestrum-lock";
    unique_descriptor mark =
        checked(::openat(inside, made, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat(inside, made, inside, (import_marker + digits).c_str()) != 0) {
        const int error = errno;
        ::unlinkat(inside, made, 0);
        throw_system_error(error);
    }
    return mark;
}

// Removes the import folder `name` of the open `folder` if it is this user's and its mark is held
// by no live run: the files at its top level, then the folder, which a folder inside it keeps.
inline void remove_if_left(int folder, const std::string& name, const std::string& digits) {
    const unique_descriptor inside(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!inside || ::fstat(inside.get(), &status) != 0 || status.st_uid != ::geteuid()) {
        return;
    }
    const unique_descriptor mark(
        ::openat(inside.get(), (import_marker + digits).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!mark || ::fstat(mark.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
        ::flock(mark.get(), LOCK_EX | LOCK_NB) != 0) {
        return;
    }
    for (const std::string& entry : names_in(inside.get())) {
        ::unlinkat(inside.get(), entry.c_str(), 0);
    }
    ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

// Removes from the open `folder` what killed imports of this user left. What cannot be listed,
// opened or removed is left as it is: a clean-up never stands in a run's way.
inline void remove_left_imports(int folder) {
    std::vector<std::string> names;
    try {
        names = names_in(folder);
    } catch (const std::system_error&) {
        return;
    }
    for (const std::string& name : names) {
        if (const std::optional<std::string> digits = import_digits(name)) {
            remove_if_left(folder, name, *digits);
        }
    }
}

} // namespace kestrum_programs::impl
