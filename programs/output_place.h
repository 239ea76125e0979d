#pragma once

// The place an output goes to, found by the kernel: it opens the path's folder part, and a final
// symbolic link is followed only where its own open() would follow it for this user. Refusals are
// std::system_error, or std::runtime_error whose text is the reason.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "callers_folder.h"

namespace kestrum_programs {

enum class entry_kind { file, folder };

namespace impl {

class unique_descriptor {
public:
    explicit unique_descriptor(int descriptor = -1) : descriptor_(descriptor) {}
    unique_descriptor(unique_descriptor&& other) noexcept : descriptor_(other.release()) {}
    unique_descriptor& operator=(unique_descriptor other) noexcept {
        std::swap(descriptor_, other.descriptor_);
        return *this;
    }
    ~unique_descriptor() { reset(); }
    int get() const { return descriptor_; }
    explicit operator bool() const { return descriptor_ >= 0; }
    int release() { return std::exchange(descriptor_, -1); }
    // 0, or the error of the close.
    int reset() { return descriptor_ >= 0 && ::close(release()) != 0 ? errno : 0; }

private:
    int descriptor_;
};

inline void fail_if(bool failed, int error) {
    if (failed) {
        throw std::system_error(error, std::generic_category());
    }
}

inline void check(int result) { fail_if(result != 0, errno); }

inline unique_descriptor checked(int descriptor) {
    fail_if(descriptor < 0, errno);
    return unique_descriptor(descriptor);
}

// Runs `step`; what it throws is thrown again as std::runtime_error `said(reason)`, the failed call's or the text.
template <typename Step, typename Said>
void guarded(Step step, Said said) {
    try {
        step();
    } catch (const std::exception& e) {
        const auto* system = dynamic_cast<const std::system_error*>(&e);
        throw std::runtime_error(said(system != nullptr ? system->code().message() : std::string(e.what())));
    }
}

inline bool same_entry(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

inline struct stat status_of(int descriptor, const char* name = "") {
    struct stat status {};
    check(::fstatat(descriptor, name, &status, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH));
    return status;
}

inline std::string descriptor_path(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor); }

// Calls `each` with each entry's name in the folder open for reading at `folder`, through it alone.
template <typename Each>
void for_each_name(int folder, Each each) {
    ::lseek(folder, 0, SEEK_SET);
    alignas(8) char entries[4096];
    long length = 0;
    while ((length = ::syscall(SYS_getdents64, folder, entries, sizeof entries)) > 0) {
        for (const char* at = entries; at < entries + length; at += reinterpret_cast<const dirent64*>(at)->d_reclen) {
            if (const std::string_view name = reinterpret_cast<const dirent64*>(at)->d_name; name != "." && name != "..") {
                each(name.data());
            }
        }
    }
    fail_if(length < 0, errno);
}

// A name in an open folder and what it holds (nothing for a new entry), or the caller's descriptor.
struct place {
    unique_descriptor folder;
    std::string folder_text;
    std::string name;
    std::optional<struct stat> found;
    unique_descriptor callers_descriptor;
};

// The descriptors the program was started with, marked by their numbers, recorded through /proc before it opens any
// (none without /proc, where no path names one): OUT names the caller's, as in its shell.
inline std::vector<unsigned char> handed_descriptors;

inline void record_handed_descriptors() {
    handed_descriptors.clear();
    try {
        const unique_descriptor listing = checked(::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for_each_name(listing.get(), [&](const char* name) {
            if (const int number = std::stoi(name); number != listing.get()) {
                handed_descriptors.resize(std::max<std::size_t>(handed_descriptors.size(), number + 1));
                handed_descriptors[number] = 1;
            }
        });
    } catch (const std::exception&) {
        handed_descriptors.clear();
    }
}

inline bool is_descriptor_folder(int folder) {
    const int is = descriptor_folder_test(folder);
    fail_if(is < 0, errno);
    return is == 1;
}

// A number the caller did not hand over (a standard stream it closed too) names nothing, as in its shell.
inline unique_descriptor callers_output(const std::string& name) {
    const int number = std::stoi(name);
    fail_if(static_cast<std::size_t>(number) >= handed_descriptors.size() || handed_descriptors[number] == 0, ENOENT);
    unique_descriptor own = checked(::fcntl(number, F_DUPFD_CLOEXEC, 0));
    const int flags = ::fcntl(own.get(), F_GETFL);
    fail_if(S_ISDIR(status_of(own.get()).st_mode), EISDIR);
    fail_if((flags & O_PATH) != 0 || (flags & O_ACCMODE) == O_RDONLY, EBADF);
    return own;
}

// The folder `text` names from `base` as the caller's shell reaches it (the helper's own descriptor
// folder stands for this process's, and so does this process's pid in /proc, as in the caller's shell,
// where it was the shell's). Without /proc no path names a descriptor.
inline unique_descriptor callers_folder(int base, const std::string& text) {
    if (::access("/proc/self/fd", X_OK) != 0) {
        return checked(open_folder(base, text.c_str()));
    }
    const std::string own = "/proc/" + std::to_string(::getpid());
    const bool is_own = text.rfind(own, 0) == 0 && (text.size() == own.size() || text[own.size()] == '/');
    const std::string spelled = is_own ? "/proc/self" + text.substr(own.size()) : text;
    const reached answer = reach_as_caller(base, spelled.c_str(), handed_descriptors.data(), handed_descriptors.size());
    if (answer.kind == reach::unanswered) {
        throw std::runtime_error("the process that opens the folder part as the caller's shell would ended before it answered");
    }
    fail_if(answer.kind == reach::refused, answer.value);
    return answer.kind == reach::folder ? unique_descriptor(answer.value)
                                        : checked(open_folder(AT_FDCWD, "/proc/self/fd"));
}

// A folder that a new one may replace: empty, and not the current one.
inline void check_empty(int folder) {
    for_each_name(folder, [](const char*) { throw std::runtime_error("the directory is not empty"); });
    struct stat current {};
    if (::stat(".", &current) == 0 && same_entry(current, status_of(folder))) {
        throw std::runtime_error("the directory is the current directory, which a new one cannot replace");
    }
}

// The place `path` names. A final link to nothing is followed for a file (the system would make the
// file where it leads) and refused for a folder.
inline place find_place(std::string path, entry_kind kind) {
    const bool is_folder = kind == entry_kind::folder;
    fail_if(path.empty(), ENOENT);
    unique_descriptor base(AT_FDCWD);
    std::string base_text;
    for (int links = 0;; ++links) {
        if (!is_folder && path.back() == '/') {
            // The kernel makes no file for a path or link text ending in "/": its reason is the shell's.
            const unique_descriptor made(::openat(base.get(), path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
            throw std::system_error(made ? EISDIR : errno, std::generic_category());
        }
        path.erase(std::max<std::size_t>(path.find_last_not_of('/') + 1, 1));
        const std::size_t slash = path.rfind('/');
        const std::string folder_part = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        place found{callers_folder(base.get(), folder_part), "", path.substr(slash + 1), {}, unique_descriptor()};
        found.folder_text = folder_part.front() == '/' || base_text.empty() ? folder_part : base_text + "/" + folder_part;
        if (found.name == "." || found.name == ".." || path == "/") {
            fail_if(!is_folder, EISDIR);
            check_empty(checked(::openat(base.get(), path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).get());
            throw std::runtime_error("the path names the folder itself, not a name in the folder that holds it");
        }
        const int folder = found.folder.get();
        const char* name = found.name.c_str();
        struct stat status {};
        if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            fail_if(errno != ENOENT, errno);
            fail_if(is_descriptor_folder(folder), ENOENT);
            if (is_folder && links > 0) {
                throw std::runtime_error("it is a symbolic link to nothing");
            }
            return found;
        }
        if (!S_ISLNK(status.st_mode)) {
            found.found = status;
            return found;
        }
        if (!is_folder && is_descriptor_folder(folder)) {
            found.callers_descriptor = callers_output(found.name);
            return found;
        }
        fail_if(links == 40, ELOOP);
        const unique_descriptor link = checked(::openat(folder, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
        const unique_descriptor followed(::openat(folder, name, O_PATH | O_CLOEXEC));
        fail_if(!followed && errno != ENOENT && errno != ENOTDIR, errno);
        char text[PATH_MAX];
        const ssize_t length = ::readlinkat(link.get(), "", text, sizeof text);
        fail_if(length <= 0, length == 0 ? ENOENT : errno);
        path.assign(text, static_cast<std::size_t>(length));
        // Its text is followed where it names what the kernel reached (not so a /proc link to a removed file).
        const unique_descriptor named(followed ? ::openat(folder, path.c_str(), O_PATH | O_CLOEXEC) : -1);
        const bool same_link = same_entry(status_of(folder, name), status_of(link.get()));
        if (!same_link || (followed && (!named || !same_entry(status_of(named.get()), status_of(followed.get()))))) {
            throw std::runtime_error(same_link ? "a link of /proc that leads where its text does not is not followed"
                                               : "the link changed while it was followed");
        }
        // Absolute text resolves from the root, whatever folder the link stood in.
        base = path.front() == '/' ? unique_descriptor(AT_FDCWD) : std::move(found.folder);
        base_text = std::move(found.folder_text);
    }
}

// Whether `id` is mapped in the process's user namespace, by its map at `map`; where it cannot be read
// (no /proc), every id but the overflow id 65534, which every unmapped one is shown as.
inline bool mapped(const char* map, unsigned id) {
    std::ifstream lines(map);
    for (unsigned inside = 0, outside = 0, count = 0; lines >> inside >> outside >> count;) {
        if (id - inside < count) {
            return true;
        }
    }
    return !lines.is_open() && id != 65534;
}

// What would stop the rename onto the entry after the work, said before it: the file system's
// attribute flags, a mount point, a sticky folder where the user owns neither it nor the entry (a
// CAP_FOWNER counts, as for the kernel, only where the entry's owner and group are mapped).
inline void check_replaceable(const place& at, entry_kind kind) {
    const std::string entry = kind == entry_kind::folder ? "directory" : "file";
    const auto attributes = [&at](const char* name) {
        struct statx status {};
        return ::statx(at.folder.get(), name, AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH, 0, &status) == 0 ? status.stx_attributes : 0;
    };
    const auto folder = attributes("");
    const auto own = at.found ? attributes(at.name.c_str()) : 0;
    for (const auto& [flag, says] : {std::pair{STATX_ATTR_APPEND, "append-only"}, {STATX_ATTR_IMMUTABLE, "immutable"}}) {
        if (((folder | own) & flag) != 0) {
            throw std::runtime_error("Operation not permitted: the " +
                                     ((folder & flag) != 0 ? "folder " + at.folder_text : entry) + " is " + says);
        }
    }
    if ((own & STATX_ATTR_MOUNT_ROOT) != 0) {
        throw std::runtime_error(kind == entry_kind::folder ? "the directory is a mount point"
                                                            : "the file is a mount point, which a rename cannot replace");
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct capabilities[2]{};
    const bool may_replace_anything =
        ::syscall(SYS_capget, &header, capabilities) == 0 && (capabilities[0].effective & (1U << CAP_FOWNER)) != 0;
    const struct stat parent = status_of(at.folder.get());
    if (at.found && (parent.st_mode & S_ISVTX) != 0 && ::geteuid() != parent.st_uid && ::geteuid() != at.found->st_uid &&
        !(may_replace_anything && mapped("/proc/self/uid_map", at.found->st_uid) &&
          mapped("/proc/self/gid_map", at.found->st_gid))) {
        throw std::runtime_error("the folder " + at.folder_text + " is sticky: only its owner or the " + entry +
                                 "'s owner may replace the " + entry);
    }
}

// Whether `folder` or a folder above it is `other`.
inline bool lies_in(int folder, const struct stat& other) {
    unique_descriptor up = checked(::openat(folder, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (struct stat here = status_of(up.get()), parent {}; !same_entry(here, other); here = parent) {
        up = checked(::openat(up.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (same_entry(parent = status_of(up.get()), here)) {
            return false;
        }
    }
    return true;
}

} // namespace impl
} // namespace kestrum_programs
