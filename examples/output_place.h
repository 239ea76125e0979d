#pragma once

// Where a program puts an output file or a new folder so that nobody ever sees it half made:
// a hidden entry beside the place, on its file system, made private (0600, 0700), given the mode,
// owner and group of what it replaces (those a new entry gets when it replaces nothing), synced,
// and moved into the place with one rename, followed by a sync of the folder that holds it.
//
// The place is found as the system finds it: the folder is its real path (symbolic links
// followed, ".." taken in the folder a link leads to), and an output file named by a symbolic
// link is the file the link leads to. An output file that exists and is no regular file (a pipe, a
// character device, a socket) is written in place. A folder must be missing or empty, and no
// mount point nor the current folder, which a rename cannot replace or would take away.
//
// Until the move the place stays as it was; the hidden entry is removed when the move does not
// happen, when the program is stopped by SIGINT or SIGTERM (see hidden_entries.h), and a killed
// program leaves at most the hidden entry. A refusal is thrown as std::system_error carrying the
// failed call's reason, or as impl::place_refused whose text is the reason.

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hidden_entries.h"
#include "real_place.h"

namespace kestrum_examples {

enum class entry_kind { file, folder };

namespace impl {

// The reason a placement or a write failed: a failed call's own reason, or an exception's text.
inline std::string reason_of(const std::exception& e) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&e)) {
        return system->code().message();
    }
    return e.what();
}

// The permissions the process gives what it makes: `requested` less its umask.
inline mode_t new_entry_mode(mode_t requested) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            return requested & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return requested & ~mask;
}

// Makes what `path` (a file or a folder) holds last on the disk.
inline void sync(const std::filesystem::path& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        throw_system_error(errno);
    }
    const int synced = ::fsync(descriptor);
    const int error = errno;
    ::close(descriptor);
    if (synced != 0) {
        throw_system_error(error);
    }
}

// A hidden name beside `name` that no other attempt uses. The name's first 200 bytes are kept, so
// that the hidden name stays within the file system's limit however long the name is.
inline std::string hidden_name(const std::string& name, const std::string& purpose) {
    constexpr std::size_t kept_name = 200;
    static std::atomic<unsigned> attempts{0};
    return "." + name.substr(0, kept_name) + "." + purpose + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(attempts++);
}

} // namespace impl

class output_place {
public:
    // Decides where `out` goes and, unless it is written in place, makes the hidden entry beside
    // it: a private empty file, or a private folder (see `making_path`).
    output_place(std::string out, entry_kind kind) : out_(std::move(out)), kind_(kind) {
        struct stat status {};
        if (kind_ == entry_kind::file && ::stat(out_.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            return;
        }
        place_ = kind_ == entry_kind::file ? impl::real_file(out_) : impl::real_folder(out_);
        replaces_ = ::stat(place_.c_str(), &replaced_) == 0;
        if (kind_ == entry_kind::folder) {
            check_folder();
        } else if (replaces_ && ::access(place_.c_str(), W_OK) != 0) {
            impl::throw_system_error(errno);
        }
        make_hidden();
    }

    ~output_place() {
        if (!hidden_.empty()) {
            impl::hidden_entries::instance().remove(hidden_);
        }
    }

    output_place(const output_place&) = delete;
    output_place& operator=(const output_place&) = delete;

    bool in_place() const { return hidden_.empty(); }

    // Where the output is written: OUT itself in place, the hidden file, or, for a folder, a path
    // inside the hidden folder where the new folder is to be made.
    std::filesystem::path making_path() const {
        if (in_place()) {
            return out_;
        }
        return kind_ == entry_kind::file ? hidden_ : hidden_ / "made";
    }

    // Opens the output file for writing, emptied; the descriptor is the caller's.
    int open_file() const {
        const int descriptor = ::open(making_path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (descriptor < 0) {
            impl::throw_system_error(errno);
        }
        return descriptor;
    }

    // Gives what was made its final mode, owner and group and puts it on the disk: every step of
    // the commit that can fail before the move.
    void prepare() {
        if (in_place() || prepared_) {
            return;
        }
        const std::filesystem::path made = making_path();
        give_final_attributes(made);
        if (kind_ == entry_kind::folder) {
            for (const auto& entry : std::filesystem::directory_iterator(made)) {
                impl::sync(entry.path());
            }
        }
        impl::sync(made);
        prepared_ = true;
    }

    // Prepares what was made, unless done, and moves it into the place.
    void commit() {
        if (in_place()) {
            return;
        }
        prepare();
        const std::filesystem::path made = making_path();
        impl::hidden_entries::instance().move_into_place(hidden_, [&] {
            impl::check(::rename(made.c_str(), place_.c_str()));
            if (kind_ == entry_kind::folder) {
                ::rmdir(hidden_.c_str());
            }
        });
        hidden_.clear();
        impl::sync(place_.parent_path());
    }

private:
    void check_folder() const {
        if (!replaces_) {
            return;
        }
        if (!S_ISDIR(replaced_.st_mode)) {
            throw impl::place_refused("the path is not a directory");
        }
        if (!std::filesystem::is_empty(place_)) {
            throw impl::place_refused("the directory is not empty");
        }
        if (impl::is_mount_point(place_)) {
            throw impl::place_refused("the directory is a mount point");
        }
        struct stat current {};
        if (::stat(".", &current) == 0 && impl::same_entry(current, replaced_)) {
            throw impl::place_refused("the directory is the current directory, which a new one cannot replace");
        }
    }

    void make_hidden() {
        const std::string purpose = kind_ == entry_kind::file ? "writing" : "importing";
        for (;;) {
            const std::filesystem::path hidden =
                place_.parent_path() / impl::hidden_name(place_.filename().string(), purpose);
            const bool made = impl::hidden_entries::instance().add(hidden, [&] {
                if (kind_ == entry_kind::folder) {
                    return ::mkdir(hidden.c_str(), 0700) == 0;
                }
                const int descriptor = ::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (descriptor < 0) {
                    return false;
                }
                ::close(descriptor);
                return true;
            });
            if (made) {
                hidden_ = hidden;
                return;
            }
            if (errno != EEXIST) {
                impl::throw_system_error(errno);
            }
        }
    }

    // The owner and group of what is replaced where the process may give them (a group it belongs
    // to, any owner for a privileged process), then its permissions; for a new entry the
    // permissions it would have got had it been made in place.
    void give_final_attributes(const std::filesystem::path& made) const {
        mode_t mode = 0;
        if (replaces_) {
            if (::chown(made.c_str(), replaced_.st_uid, replaced_.st_gid) != 0 &&
                (!forbidden(errno) || (::chown(made.c_str(), static_cast<uid_t>(-1), replaced_.st_gid) != 0 &&
                                       !forbidden(errno)))) {
                impl::throw_system_error(errno);
            }
            mode = replaced_.st_mode & 07777;
        } else {
            struct stat own {};
            impl::check(::stat(made.c_str(), &own));
            // A folder made in a folder that hands its group down hands it down too.
            mode = kind_ == entry_kind::file ? impl::new_entry_mode(0666)
                                             : impl::new_entry_mode(0777) | (own.st_mode & S_ISGID);
        }
        impl::check(::chmod(made.c_str(), mode));
    }

    // An owner or group the process may not give (or, in a user namespace, cannot name).
    static bool forbidden(int error) { return error == EPERM || error == EINVAL; }

    std::string out_;
    entry_kind kind_;
    // The real place that the output takes, what was there, and the hidden entry beside it (empty
    // when written in place or once moved).
    std::filesystem::path place_;
    struct stat replaced_ {};
    bool replaces_ = false;
    std::filesystem::path hidden_;
    bool prepared_ = false;
};

} // namespace kestrum_examples
