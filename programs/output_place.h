#pragma once

// The place a program's output goes to, found by the system: the folder part of the path is opened
// by the kernel, which walks its links by its own rules, and a last name that is a symbolic link is
// followed only where the system's own open() would follow it for this user (a link planted in a
// sticky folder by another user is refused with the system's reason). What the final entry is, never
// the path's text, decides how the output is written: a process's own descriptor (/dev/stdout,
// /dev/fd/N) in place; a regular file or folder replaced whole; a pipe or device in place. What would
// keep the replacement from happening (a mount point, an append-only or immutable folder or file, a
// sticky folder where this user may not replace the entry) is refused before any work. A refusal is
// thrown as std::system_error with the system's reason, or as impl::place_refused whose text is the
// reason.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "unique_descriptor.h"

namespace kestrum_programs {

enum class entry_kind { file, folder };

namespace impl {

class place_refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_system_error(int error) { throw std::system_error(error, std::generic_category()); }

inline void check(int result) {
    if (result != 0) {
        throw_system_error(errno);
    }
}

inline unique_descriptor checked(int descriptor) {
    if (descriptor < 0) {
        throw_system_error(errno);
    }
    return unique_descriptor(descriptor);
}

// The reason a placement or a write failed: a failed call's own reason, or an exception's text.
inline std::string reason_of(const std::exception& e) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        return system->code().message();
    }
    return e.what();
}

inline bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

inline struct stat status_of(int descriptor) {
    struct stat status {};
    check(::fstat(descriptor, &status));
    return status;
}

// A hidden name beside `name` that no other run picks: the name's first 200 bytes (so that it stays
// within the file system's limit), a fixed `marker` and 16 random hexadecimal digits.
inline std::string hidden_name(const std::string& name, const std::string& marker, std::string& digits) {
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    digits = text;
    return "." + name.substr(0, 200) + marker + digits;
}

// Whether other programs (a serializer, the store's library) can reach a descriptor of this process
// by a path.
inline bool descriptors_have_paths() { return ::access("/proc/self/fd", X_OK) == 0; }

inline std::string descriptor_path(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// Makes the entries of the open `folder` last on the disk: a folder that may not be read (opened
// only to make entries in) cannot be synced, and is left to the file system's own schedule.
inline void sync_folder(int folder) {
    if (::fsync(folder) != 0 && errno != EBADF && errno != EINVAL) {
        throw_system_error(errno);
    }
}

// Whether the process may replace other users' entries in a sticky folder (CAP_FOWNER).
inline bool may_override_owners() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    return ::syscall(SYS_capget, &header, data) == 0 && (data[0].effective & (1U << CAP_FOWNER)) != 0;
}

// What a path leads to: a name in an open folder and what the name holds (nothing for a new entry),
// or an open descriptor of the process.
struct place {
    unique_descriptor folder;
    std::string folder_text;
    std::string name;
    std::optional<struct stat> found;
    unique_descriptor process_descriptor;
};

// "a/b/c" -> "a/b", "c"; "c" -> ".", "c"; "/c" -> "/", "c".
inline std::pair<std::string, std::string> split(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// Whether the open `folder` is the proc file system's folder of this process's descriptors.
inline bool is_descriptor_folder(int folder) {
    struct stat own {};
    if (::fstat(folder, &own) != 0) {
        return false;
    }
    for (const char* descriptors : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat status {};
        if (::stat(descriptors, &status) == 0 && same_entry(status, own)) {
            return true;
        }
    }
    return false;
}

// A descriptor of the process's own, open for writing, as an output file in place.
inline unique_descriptor process_output(const std::string& number) {
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) {
        throw_system_error(EBADF);
    }
    unique_descriptor own = checked(::fcntl(std::stoi(number), F_DUPFD_CLOEXEC, 0));
    const int flags = ::fcntl(own.get(), F_GETFL);
    if (S_ISDIR(status_of(own.get()).st_mode)) {
        throw_system_error(EISDIR);
    }
    if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
        throw_system_error(EBADF);
    }
    return own;
}

// The text of the symbolic link open (O_PATH | O_NOFOLLOW) as `link`; the system keeps none longer
// than a path.
inline std::string link_text(int link) {
    char text[PATH_MAX];
    const ssize_t length = ::readlinkat(link, "", text, sizeof text);
    if (length < 0) {
        throw_system_error(errno);
    }
    return std::string(text, static_cast<std::size_t>(length));
}

// Opens the folder `text` relative to `base` to make entries in, sync and list; one that may not
// be read is opened only to make entries in.
inline unique_descriptor open_folder(int base, const std::string& text) {
    const int readable = ::openat(base, text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        return unique_descriptor(readable);
    }
    return checked(::openat(base, text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The names in the open folder `folder`.
inline std::vector<std::string> names_in(int folder) {
    unique_descriptor listed = checked(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = ::fdopendir(listed.get());
    if (listing == nullptr) {
        throw_system_error(errno);
    }
    listed.release();
    std::vector<std::string> names;
    for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
        if (const std::string name = entry->d_name; name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

// Why a folder that a path names as itself ("dir/.", "..", "/") cannot be replaced.
inline std::string refusal_of_own_folder(const unique_descriptor& folder) {
    if (!names_in(folder.get()).empty()) {
        return "the directory is not empty";
    }
    struct stat current {};
    if (::stat(".", &current) == 0 && same_entry(current, status_of(folder.get()))) {
        return "the directory is the current directory, which a new one cannot replace";
    }
    return "the path names the folder itself, not a name in the folder that holds it";
}

// The place `path` names. A final symbolic link is followed where the system would follow it for
// this user, also to nothing for a file (the system would make the file where it leads); for a
// folder a link to nothing is refused.
inline place find_place(std::string path, entry_kind kind) {
    const bool is_folder = kind == entry_kind::folder;
    if (path.empty()) {
        throw_system_error(ENOENT);
    }
    if (!is_folder && path.back() == '/') {
        throw_system_error(EISDIR);
    }
    unique_descriptor base;
    std::string base_text;
    for (int links = 0;; ++links) {
        while (path.size() > 1 && path.back() == '/') {
            path.pop_back();
        }
        auto [folder_part, name] = split(path);
        if (name == "." || name == ".." || path == "/") {
            if (!is_folder) {
                throw_system_error(EISDIR);
            }
            throw place_refused(refusal_of_own_folder(open_folder(base ? base.get() : AT_FDCWD, path)));
        }
        place found;
        found.folder = open_folder(base ? base.get() : AT_FDCWD, folder_part);
        found.folder_text = folder_part.front() == '/' || base_text.empty() ? folder_part : base_text + "/" + folder_part;
        found.name = name;
        struct stat status {};
        if (::fstatat(found.folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) {
                throw_system_error(errno);
            }
            if (is_descriptor_folder(found.folder.get())) {
                throw_system_error(EBADF);
            }
            if (is_folder && links > 0) {
                throw place_refused("it is a symbolic link to nothing");
            }
            return found;
        }
        if (!S_ISLNK(status.st_mode)) {
            if (!is_folder && S_ISDIR(status.st_mode)) {
                throw_system_error(EISDIR);
            }
            found.found = status;
            return found;
        }
        if (!is_folder && is_descriptor_folder(found.folder.get())) {
            found.process_descriptor = process_output(name);
            return found;
        }
        if (links == 40) {
            throw_system_error(ELOOP);
        }
        // The system's own open decides whether the link may be followed; a link to nothing is.
        const unique_descriptor link =
            checked(::openat(found.folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (unique_descriptor(::openat(found.folder.get(), name.c_str(), O_PATH | O_CLOEXEC)).get() < 0 &&
            errno != ENOENT) {
            throw_system_error(errno);
        }
        struct stat named {};
        if (::fstatat(found.folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
            !same_entry(named, status_of(link.get()))) {
            throw place_refused("the link changed while it was followed");
        }
        path = link_text(link.get());
        if (path.empty()) {
            throw_system_error(ENOENT);
        }
        if (path.front() != '/') {
            base = std::move(found.folder);
            base_text = std::move(found.folder_text);
        }
    }
}

// Whether the entry `name` of the open `folder` (or the folder itself, for an empty name) has the
// attribute `flag` (STATX_ATTR_*).
inline bool has_attribute(int folder, const std::string& name, unsigned long long flag) {
    struct statx status {};
    return ::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0), STATX_BASIC_STATS,
                   &status) == 0 &&
           (status.stx_attributes_mask & flag) != 0 && (status.stx_attributes & flag) != 0;
}

// A folder of another mount (a mounted file system, a bind mount of a folder or a file) is no entry
// of its folder that a rename could replace.
inline bool is_mount_point(int folder, const std::string& name, const struct stat& entry) {
    struct statx own {};
    if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &own) == 0 &&
        (own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    const struct stat parent = status_of(folder);
    return entry.st_dev != parent.st_dev || entry.st_ino == parent.st_ino;
}

// Refuses, before any work, a place whose entry cannot be replaced with a rename (or made at all).
inline void check_replaceable(const place& at, entry_kind kind) {
    const bool is_folder = kind == entry_kind::folder;
    const std::string entry = is_folder ? "directory" : "file";
    for (const auto& [flag, says] : {std::pair{STATX_ATTR_APPEND, "append-only"}, {STATX_ATTR_IMMUTABLE, "immutable"}}) {
        if (has_attribute(at.folder.get(), "", flag)) {
            throw place_refused("Operation not permitted: the folder " + at.folder_text + " is " + says);
        }
        if (at.found && has_attribute(at.folder.get(), at.name, flag)) {
            throw place_refused("Operation not permitted: the " + entry + " is " + says);
        }
    }
    if (!at.found) {
        return;
    }
    if (is_mount_point(at.folder.get(), at.name, *at.found)) {
        throw place_refused(is_folder ? "the directory is a mount point"
                                      : "the file is a mount point, which a rename cannot replace");
    }
    const struct stat folder = status_of(at.folder.get());
    const uid_t user = ::geteuid();
    if ((folder.st_mode & S_ISVTX) != 0 && user != folder.st_uid && user != at.found->st_uid && !may_override_owners()) {
        throw place_refused("the folder " + at.folder_text + " is sticky: only its owner or the " + entry +
                            "'s owner may replace the " + entry);
    }
}

// Whether the open folder `folder`, or one of the folders above it up to the root, is `other`.
inline bool lies_in(int folder, const struct stat& other) {
    unique_descriptor up = checked(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (;;) {
        const struct stat here = status_of(up.get());
        if (same_entry(here, other)) {
            return true;
        }
        unique_descriptor parent = checked(::openat(up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (same_entry(status_of(parent.get()), here)) {
            return false;
        }
        up = std::move(parent);
    }
}

} // namespace impl

} // namespace kestrum_programs
