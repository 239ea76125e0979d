#include "text/watched_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kestrum/express.h"
#include "kestrum/logger.h"
#include "kestrum/library_call.h"

namespace kestrum::impl {

namespace {

// The failure names the file and what the system said about it, which is all a caller has to go on.
[[noreturn]] void refuse_to_open(const std::string& path, int error) {
    throw std::runtime_error("Failed to open file \"" + path + "\": " + std::generic_category().message(error));
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

// Opening a file is a public reader's entry when no call is in progress.
watched_file::watched_file(const std::string& path) : path_(path) {
    const library_call call;
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor_ < 0) {
        refuse_to_open(path, errno);
    }
    // A directory opens for reading on Linux, and its reported size is meaningless.
    const bool unknown = ::fstat(descriptor_, &at_open_) != 0;
    if (unknown || S_ISDIR(at_open_.st_mode)) {
        const int error = unknown ? errno : EISDIR;
        ::close(descriptor_);
        refuse_to_open(path, error);
    }
    // Seeking tells the size of a device too, whose recorded size is 0.
    const off_t end = ::lseek(descriptor_, 0, SEEK_END);
    if (end < 0) {
        ::close(descriptor_);
        throw std::runtime_error("Failed to determine file size");
    }
    size_ = static_cast<std::uint64_t>(end);
}

// close() is a cancellation point, and a destructor no place for a cancellation to take effect.
watched_file::~watched_file() {
    const held_cancellation held;
    ::close(descriptor_);
}

bool watched_file::unchanged() const {
    if (changed_.load(std::memory_order_relaxed)) {
        return false;
    }
    struct stat now;
    // A file that cannot be looked at cannot be shown to be the same.
    const bool same = ::fstat(descriptor_, &now) == 0 && now.st_dev == at_open_.st_dev &&
                      now.st_ino == at_open_.st_ino && now.st_size == at_open_.st_size &&
                      same_time(now.st_mtim, at_open_.st_mtim) &&
                      (same_time(now.st_ctim, at_open_.st_ctim) || now.st_nlink != at_open_.st_nlink);
    if (!same) {
        changed_.store(true, std::memory_order_relaxed);
    }
    return same;
}

void watched_file::check() const {
    if (!unchanged()) {
        throw_changed();
    }
}

void watched_file::refuse_if_changed() const {
    if (changed_.load(std::memory_order_relaxed)) {
        throw_changed();
    }
}

void watched_file::report_change(logger& log) const {
    // Taken before the message is written: writing it may load an instance, which is refused
    // and reports the change in turn.
    if (!reported_.exchange(true)) {
        log.message(logger::error, "SYS", 404, change_text(), express::base());
    }
}

void watched_file::throw_changed() const { throw file_changed(change_text()); }

std::string watched_file::change_text() const { return path_ + " changed while it was read"; }

} // namespace kestrum::impl
