#pragma once

// The place a path names, found as the system finds it: a folder by its real path (symbolic links
// followed, ".." taken in the folder a link leads to), an output file through every symbolic link
// that names it, and whether a folder is the root of a mount. Failed calls are thrown as
// std::system_error with the system's reason, other refusals as place_refused whose text is the
// reason.

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The real path of an existing `path`.
inline std::filesystem::path real_path(const std::filesystem::path& path) {
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
        throw_system_error(errno);
    }
    return resolved.get();
}

// The folder and the last name in `path`, split as the system splits them ("a/b/" names "b" in
// "a"; a single name is in the current folder).
inline std::pair<std::filesystem::path, std::string> folder_and_name(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return {".", path};
    }
    return {slash == 0 ? std::string("/") : path.substr(0, slash), path.substr(slash + 1)};
}

inline bool is_symbolic_link(const std::filesystem::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
}

// The real path of `path` when it exists; else the missing last name in the real path of its
// folder, which may be a symbolic link to nothing.
inline std::filesystem::path real_or_missing(const std::filesystem::path& path) {
    try {
        return real_path(path);
    } catch (const std::system_error& e) {
        if (e.code() != std::errc::no_such_file_or_directory) {
            throw;
        }
    }
    const auto [folder, name] = folder_and_name(path.string());
    return real_path(folder) / name;
}

// The file `out` names once every symbolic link is followed, which may not exist yet (a new
// file, or the missing file a link leads to, which the system would create there).
inline std::filesystem::path real_file(std::filesystem::path out) {
    if (!out.empty() && out.string().back() == '/') {
        throw_system_error(EISDIR);
    }
    constexpr int most_links = 40;
    for (int links = 0; links <= most_links; ++links) {
        const std::filesystem::path place = real_or_missing(out);
        if (!is_symbolic_link(place)) {
            return place;
        }
        out = place.parent_path() / std::filesystem::read_symlink(place);
    }
    throw_system_error(ELOOP);
}

// The folder `directory` names: its real path when it exists, else the missing name in the real
// path of its folder. A symbolic link to nothing is refused, as making a folder there would be.
inline std::filesystem::path real_folder(const std::filesystem::path& directory) {
    const std::filesystem::path place = real_or_missing(directory);
    if (is_symbolic_link(place)) {
        throw place_refused("it is a symbolic link to nothing");
    }
    return place;
}

// A folder of another mount (a mounted file system or a bind mount) is no entry of its folder
// that a rename could replace.
inline bool is_mount_point(const std::filesystem::path& place) {
    struct statx own {};
    if (::statx(AT_FDCWD, place.c_str(), AT_SYMLINK_NOFOLLOW, STATX_INO, &own) == 0 &&
        (own.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        return (own.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    }
    struct stat folder {};
    struct stat parent {};
    return ::stat(place.c_str(), &folder) == 0 && ::stat(place.parent_path().c_str(), &parent) == 0 &&
           (folder.st_dev != parent.st_dev || folder.st_ino == parent.st_ino);
}

inline bool same_entry(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace kestrum_examples::impl
