#pragma once

// The place a path names, found as the system finds it, one name at a time: each folder on the
// way is opened, symbolic links are followed where they live (".." is taken in the folder a link
// leads to), and the place ends up as an open folder and a name in it, so that what is made there
// is made relative to that folder, whatever the length of the path that led to it. A link that
// lives in the proc file system's folder of this process's descriptors is one of its open
// descriptors: an output file named through it (as /dev/stdout, /dev/fd/N or /proc/self/fd/N name
// one) is that descriptor. Failed calls are thrown as std::system_error with the system's reason,
// other refusals as place_refused whose text is the reason.

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unique_descriptor.h"

namespace kestrum_examples::impl {

class place_refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] inline void throw_system_error(int error) {
    throw std::system_error(error, std::generic_category());
}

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

inline bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// What a path leads to: a name in an open folder (`folder_text` its real path, for messages and
// where the proc file system is missing), or an open descriptor of the process. The name is empty
// for the root folder.
struct found_place {
    unique_descriptor folder;
    std::string folder_text;
    std::string name;
    // A descriptor of its own on the process's descriptor that the path names.
    unique_descriptor process_descriptor;
};

// A path by which other programs (a store's library, a serializer) reach `name` in the open
// `folder` however long its real path is; the real path where the proc file system is missing.
inline std::string path_in(const unique_descriptor& folder, const std::string& folder_text, const std::string& name) {
    static const bool proc_mounted = ::access("/proc/self/fd", X_OK) == 0;
    const std::string base = proc_mounted ? "/proc/self/fd/" + std::to_string(folder.get()) : folder_text;
    return base + (base.back() == '/' ? "" : "/") + name;
}

namespace place_walk {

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

inline std::string link_text(int folder, const std::string& name) {
    std::string text(256, '\0');
    for (;;) {
        const ssize_t length = ::readlinkat(folder, name.c_str(), text.data(), text.size());
        if (length < 0) {
            throw_system_error(errno);
        }
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return text;
        }
        text.resize(text.size() * 2);
    }
}

inline std::deque<std::string> names_of(const std::string& path) {
    std::deque<std::string> names;
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) {
            names.push_back(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

inline std::string joined(const std::string& folder, const std::string& name) {
    return folder + (folder.back() == '/' ? "" : "/") + name;
}

inline std::string parent_text(const std::string& folder) {
    const std::size_t slash = folder.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : folder.substr(0, slash);
}

inline std::string current_folder_text() {
    const std::unique_ptr<char, decltype(&std::free)> current(::getcwd(nullptr, 0), &std::free);
    return current ? std::string(current.get()) : std::string(".");
}

// Opens `folder` to make entries in, sync it and list it; one that may not be read is opened
// only to make entries in.
inline unique_descriptor usable_folder(const unique_descriptor& folder) {
    const int readable = ::openat(folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (readable >= 0) {
        return unique_descriptor(readable);
    }
    return checked(::openat(folder.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// A descriptor of the process's own, open for writing, as an output file in place.
inline unique_descriptor process_output(const std::string& number) {
    if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) {
        throw_system_error(EBADF);
    }
    unique_descriptor own = checked(::fcntl(std::stoi(number), F_DUPFD_CLOEXEC, 0));
    const int flags = ::fcntl(own.get(), F_GETFL);
    struct stat status {};
    check(::fstat(own.get(), &status));
    if (S_ISDIR(status.st_mode)) {
        throw_system_error(EISDIR);
    }
    if (flags < 0 || (flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY) {
        throw_system_error(EBADF);
    }
    return own;
}

} // namespace place_walk

// The place `path` names. For a file (`is_folder` false): every link is followed, also one to
// nothing (the system would make the missing file where it leads), and a path that names a folder
// is refused with EISDIR. For a folder: a path that ends in "." or ".." is the folder it leads
// to, in its own folder, and a link to nothing is refused.
inline found_place find_place(const std::string& path, bool is_folder) {
    using namespace place_walk;
    constexpr int most_links = 40;
    if (path.empty()) {
        throw_system_error(ENOENT);
    }
    if (!is_folder && path.back() == '/') {
        throw_system_error(EISDIR);
    }
    const bool absolute = path.front() == '/';
    unique_descriptor folder = checked(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::string text = absolute ? "/" : current_folder_text();
    std::deque<std::string> rest = names_of(path);
    int links = 0;
    bool last_was_link = false;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        const bool last = rest.empty();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            folder = checked(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
            text = parent_text(text);
            continue;
        }
        struct stat status {};
        if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !last) {
                throw_system_error(errno);
            }
            if (is_folder && last_was_link) {
                throw place_refused("it is a symbolic link to nothing");
            }
            return {usable_folder(folder), text, name, {}};
        }
        if (S_ISLNK(status.st_mode) && is_descriptor_folder(folder.get())) {
            if (last && !is_folder) {
                return {{}, text, name, process_output(name)};
            }
            if (!last) {
                text = link_text(folder.get(), name);
                folder = checked(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                continue;
            }
        }
        if (S_ISLNK(status.st_mode)) {
            if (++links > most_links) {
                throw_system_error(ELOOP);
            }
            const std::string target = link_text(folder.get(), name);
            if (target.empty()) {
                throw_system_error(ENOENT);
            }
            if (target.front() == '/') {
                folder = checked(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                text = "/";
            }
            std::deque<std::string> names = names_of(target);
            rest.insert(rest.begin(), names.begin(), names.end());
            last_was_link = last;
            continue;
        }
        if (last) {
            if (!is_folder && S_ISDIR(status.st_mode)) {
                throw_system_error(EISDIR);
            }
            return {usable_folder(folder), text, name, {}};
        }
        if (!S_ISDIR(status.st_mode)) {
            throw_system_error(ENOTDIR);
        }
        folder = checked(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        text = joined(text, name);
    }
    // The path ends in the folder reached so far ("dir/.", "..", "/", a link to a folder's "."):
    // that folder is the place, as the last name in the folder that holds it.
    if (!is_folder) {
        throw_system_error(EISDIR);
    }
    if (text == "/") {
        return {usable_folder(folder), text, "", {}};
    }
    const std::string name = text.substr(text.rfind('/') + 1);
    unique_descriptor parent = checked(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return {usable_folder(parent), parent_text(text), name, {}};
}

// A folder of another mount (a mounted file system, a bind mount of a folder or a file) is no
// entry of its folder that a rename could replace.
inline bool is_mount_point(int folder, const std::string& name) {
    struct statx own {};
    if (::statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &own) == 0 &&
        (own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct stat entry {};
    struct stat parent {};
    return ::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(folder, &parent) == 0 &&
           (entry.st_dev != parent.st_dev || entry.st_ino == parent.st_ino);
}

} // namespace kestrum_examples::impl
