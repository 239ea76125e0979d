#pragma once

// Changing a file that a test reads, the way another process would: in place, by a rename onto its
// path, or by cutting it short.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kestrum::test {

// Waits until the clock that stamps files has passed the file's last change. A file is stamped
// from a coarse clock: a change in the same tick as the writing of the file could leave its
// times as they were, which no reader can tell from no change at all.
inline void settle(const std::filesystem::path& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
        throw std::runtime_error("cannot look at " + path.string());
    }
    for (;;) {
        timespec now;
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (now.tv_sec > status.st_ctim.tv_sec ||
            (now.tv_sec == status.st_ctim.tv_sec && now.tv_nsec > status.st_ctim.tv_nsec)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Writes `bytes` over the file at `offset`, in place: the same file, which grows only when the
// bytes reach beyond its end.
inline void overwrite(const std::filesystem::path& path, std::uint64_t offset, const std::string& bytes) {
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    const bool written = descriptor >= 0 && ::pwrite(descriptor, bytes.data(), bytes.size(),
                                                     static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes.size());
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    if (!written) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Puts a new file with `text` at `path` by a rename, as editors and downloads do: a file opened
// before keeps what it held.
inline void replace_by_rename(const std::filesystem::path& path, const std::string& text) {
    const std::filesystem::path beside = path.string() + ".new";
    {
        std::ofstream out(beside, std::ios::binary);
        out << text;
    }
    std::filesystem::rename(beside, path);
}

} // namespace kestrum::test
