#pragma once

// The steps that let a program make a file or folder where nobody sees it half made and then put
// it in place at once: a hidden sibling of the place (so on the same file system), a sync of what
// it holds, and one rename followed by a sync of the folder that names it. Failures are thrown as
// std::system_error carrying the system's reason.

#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrum_examples::impl {

[[noreturn]] inline void throw_system_error() {
    throw std::system_error(errno, std::generic_category());
}

// A new hidden path beside `place`, named after it and `purpose`, made by `make` (which returns
// false with errno set when it fails); names that exist already are skipped, so what an
// interrupted run left behind never stands in the way.
template <typename Make>
std::filesystem::path make_hidden_sibling(const std::filesystem::path& place, const std::string& purpose, Make make) {
    std::random_device seed;
    std::mt19937_64 random(seed());
    constexpr int attempts = 100;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::filesystem::path sibling =
            place.parent_path() / ("." + place.filename().string() + "." + purpose + "-" + std::to_string(random()));
        if (make(sibling)) {
            return sibling;
        }
        if (errno != EEXIST) {
            throw_system_error();
        }
    }
    throw std::system_error(EEXIST, std::generic_category());
}

// Flushes what `path` (a file or a folder) holds to the disk.
inline void sync(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw_system_error();
    }
    const int synced = ::fsync(descriptor);
    const int error = errno;
    ::close(descriptor);
    if (synced != 0) {
        throw std::system_error(error, std::generic_category());
    }
}

// Replaces `place` (missing, a file, or an empty folder) with `made` in one step, and makes the
// new name last.
inline void move_into_place(const std::filesystem::path& made, const std::filesystem::path& place) {
    if (::rename(made.c_str(), place.c_str()) != 0) {
        throw_system_error();
    }
    sync(place.parent_path());
}

// `path` absolute and without a trailing separator, so that it has a parent folder and a name.
inline std::filesystem::path named_place(const std::filesystem::path& path) {
    std::filesystem::path place = std::filesystem::absolute(path).lexically_normal();
    return place.has_filename() ? place : place.parent_path();
}

} // namespace kestrum_examples::impl
