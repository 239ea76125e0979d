#pragma once

// An import's hidden folder ".<name>.kestrum-import-<16 hex digits>" holds a mark
// ".kestrum-import-<the same digits>" that its run keeps locked (flock). A killed run's lock goes
// with it, and a later run in the same folder removes such folders of its user (a store's
// preallocated log takes hundreds of megabytes). Never a recursive removal.

#include <cerrno>
#include <algorithm>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output_place.h"
#include "signal_cleanup.h"

namespace kestrum_programs::impl {

inline const std::string import_marker = ".kestrum-import-";

// The name of the mark of the hidden folder `hidden`.
inline std::string mark_of(const std::string& hidden) { return import_marker + hidden.substr(hidden.size() - 16); }

// Made under a name no clean-up looks for, locked, then renamed: no clean-up finds a mark unlocked.
inline unique_descriptor make_mark(int inside, const std::string& mark_name) {
    const char* const made = ".kestrum-lock";
    unique_descriptor mark =
        checked(::openat(inside, made, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (::flock(mark.get(), LOCK_EX | LOCK_NB) != 0 || ::renameat(inside, made, inside, mark_name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(inside, made, 0);
        throw_system_error(error);
    }
    return mark;
}

// Each hidden folder of this user whose mark no live run holds. What cannot be listed, opened or
// removed is left: a clean-up never stands in a run's way.
inline void remove_left_imports(int folder) {
    std::vector<std::string> names;
    try {
        for_each_name(folder, [&](const std::string& name) {
            const std::size_t at = name.size() - std::min<std::size_t>(name.size(), 16);
            if (name.size() >= 2 + import_marker.size() + 16 && name.front() == '.' &&
                name.compare(at - import_marker.size(), import_marker.size(), import_marker) == 0 &&
                name.find_first_not_of("0123456789abcdef", at) == std::string::npos) {
                names.push_back(name);
            }
        });
    } catch (const std::system_error&) {
        return;
    }
    for (const std::string& name : names) {
        const unique_descriptor inside(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!inside || ::fstat(inside.get(), &status) != 0 || status.st_uid != ::geteuid()) {
            continue;
        }
        const unique_descriptor mark(::openat(inside.get(), mark_of(name).c_str(),
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (mark && ::fstat(mark.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::flock(mark.get(), LOCK_EX | LOCK_NB) == 0) {
            remove_folder(folder, name.c_str(), inside.get());
        }
    }
}

} // namespace kestrum_programs::impl
