#pragma once

// Where a program puts an output file or a new folder so that nobody ever sees it half made:
// a hidden entry beside the place, on its file system, made private (0600, 0700) and locked by
// the run, given the access rights of what it replaces (mode, owner and group where allowed, ACLs;
// for a new entry those the system would give it there), synced, and moved into the place with one
// rename, followed by a sync of the folder that holds it. A hidden folder takes at once the default
// ACL of the folder it becomes, so that what is made inside it inherits what it would there. Everything is made relative to the open folder of the place, so that any
// path the system accepts can be placed.
//
// The place is found as the system finds it (see real_place.h). Whether an output file is written
// in place is decided by what the path leads to, never by its text: an open descriptor of the
// process (/dev/stdout, /dev/fd/N, /proc/self/fd/N, a link to one of them) is written through
// that descriptor, at its position and in its append mode, whatever lies behind it; an existing
// entry that is no regular file (a pipe, a character device, a socket) is opened and written. A
// folder must be missing or empty, and no mount point nor the current folder, which a rename
// cannot replace or would take away.
//
// What would keep the rename from happening is found before any work: a folder in which no
// hidden entry can be made, a file or folder that is a mount point, a sticky folder where this
// user may not replace the entry. Until the move the place stays as it was; the hidden entry is
// removed when the move does not happen and when the program is stopped by SIGINT or SIGTERM (see
// hidden_entries.h). A killed program leaves at most the hidden entry, which the next run that
// places an output in the same folder removes (see locked_entries.h). A refusal is thrown as
// std::system_error carrying the failed call's reason, or as impl::place_refused whose text is the
// reason.

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access_rights.h"
#include "hidden_entries.h"
#include "locked_entries.h"
#include "real_place.h"
#include "unique_descriptor.h"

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

// Whether the process may remove or replace entries of other users in a sticky folder.
inline bool may_override_owners() {
    constexpr unsigned long owner_override = 1UL << 3; // CAP_FOWNER
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            return (std::stoul(line.substr(7), nullptr, 16) & owner_override) != 0;
        }
    }
    return ::geteuid() == 0;
}

// Makes what `name` in the open `folder` holds last on the disk.
inline void sync(int folder, const std::string& name) {
    const unique_descriptor entry = checked(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    check(::fsync(entry.get()));
}

// Makes the entries of the open `folder` last on the disk: a folder that may not be read (opened
// only to make entries in) cannot be synced, and is left to the file system's own schedule.
inline void sync_folder(int folder) {
    if (::fsync(folder) != 0 && errno != EBADF) {
        throw_system_error(errno);
    }
}

// The names in the open folder `folder`.
inline std::vector<std::string> names_in(int folder) {
    DIR* listing = ::fdopendir(checked(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)).release());
    if (listing == nullptr) {
        throw_system_error(errno);
    }
    std::vector<std::string> names;
    for (const dirent* entry; (entry = ::readdir(listing)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(listing);
    return names;
}

} // namespace impl

class output_place {
public:
    // Decides where `out` goes and, unless it is written in place, makes the hidden entry beside
    // it: a private empty file, or a private folder (see `making_path`).
    output_place(std::string out, entry_kind kind) : out_(std::move(out)), kind_(kind) {
        impl::found_place found = impl::find_place(out_, kind_ == entry_kind::folder);
        folder_ = std::move(found.folder);
        folder_text_ = std::move(found.folder_text);
        name_ = std::move(found.name);
        if (found.process_descriptor) {
            process_descriptor_ = std::move(found.process_descriptor);
            in_place_ = true;
            return;
        }
        if (name_.empty()) {
            throw impl::place_refused("the directory is a mount point");
        }
        replaces_ = ::fstatat(folder_.get(), name_.c_str(), &replaced_, AT_SYMLINK_NOFOLLOW) == 0;
        if (kind_ == entry_kind::file && replaces_ && !S_ISREG(replaced_.st_mode)) {
            in_place_ = true;
            return;
        }
        if (kind_ == entry_kind::folder) {
            check_folder();
        } else if (replaces_ && ::faccessat(folder_.get(), name_.c_str(), W_OK, 0) != 0) {
            impl::throw_system_error(errno);
        }
        check_replaceable();
        impl::remove_left_entries(folder_.get());
        make_hidden();
        if (kind_ == entry_kind::folder) {
            final_rights().give_default_to(folder_.get(), hidden_);
        }
    }

    ~output_place() {
        if (!hidden_.empty()) {
            impl::hidden_entries::instance().remove(registered_);
        }
    }

    output_place(const output_place&) = delete;
    output_place& operator=(const output_place&) = delete;

    bool in_place() const { return in_place_; }

    // Where the output is made when it is not written in place: the hidden file, or, for a
    // folder, a path inside the hidden folder where the new folder is to be made. The path reaches
    // it through the open folder, so that it stays short.
    std::filesystem::path making_path() const {
        const std::string hidden = impl::path_in(folder_, folder_text_, hidden_);
        return kind_ == entry_kind::file ? hidden : hidden + "/made";
    }

    // The real path of what `making_path` reaches, by which the system and a library that resolves
    // paths name it in their messages.
    std::string making_real_path() const {
        const std::string hidden = impl::place_walk::joined(folder_text_, hidden_);
        return kind_ == entry_kind::file ? hidden : hidden + "/made";
    }

    // Opens the output file for writing: emptied when it is made, at its own position and in its
    // own mode when it is written in place.
    impl::unique_descriptor open_file() const {
        if (process_descriptor_) {
            return impl::checked(::fcntl(process_descriptor_.get(), F_DUPFD_CLOEXEC, 0));
        }
        const std::string& name = in_place_ ? name_ : hidden_;
        return impl::checked(::openat(folder_.get(), name.c_str(),
                                      O_WRONLY | O_NOCTTY | O_CLOEXEC | (in_place_ ? 0 : O_TRUNC | O_NOFOLLOW)));
    }

    // Gives what was made its final access rights and puts it on the disk: every step of the commit
    // that can fail before the move.
    void prepare() {
        if (in_place_ || prepared_) {
            return;
        }
        const auto [made_in, made] = made_entry();
        give_final_attributes(made_in, made);
        if (kind_ == entry_kind::folder) {
            const impl::unique_descriptor inside =
                impl::checked(::openat(made_in, made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            for (const std::string& name : impl::names_in(inside.get())) {
                impl::sync(inside.get(), name);
            }
        }
        impl::sync(made_in, made);
        prepared_ = true;
    }

    // Prepares what was made, unless done, and moves it into the place.
    void commit() {
        if (in_place_) {
            return;
        }
        prepare();
        const auto [made_in, made] = made_entry();
        impl::hidden_entries::instance().move_into_place(registered_, [&] {
            impl::check(::renameat(made_in, made.c_str(), folder_.get(), name_.c_str()));
            if (kind_ == entry_kind::folder) {
                ::unlinkat(folder_.get(), hidden_.c_str(), AT_REMOVEDIR);
            }
        });
        hidden_.clear();
        lock_.reset();
        impl::sync_folder(folder_.get());
    }

private:
    // The entry that takes the place, in the open folder that holds it: the hidden file, or the new
    // folder "made" inside the hidden folder, whose lock is open on it.
    std::pair<int, std::string> made_entry() const {
        if (kind_ == entry_kind::folder) {
            return {lock_.get(), "made"};
        }
        return {folder_.get(), hidden_};
    }

    void check_folder() const {
        if (!replaces_) {
            return;
        }
        if (!S_ISDIR(replaced_.st_mode)) {
            throw impl::place_refused("the path is not a directory");
        }
        const impl::unique_descriptor inside =
            impl::checked(::openat(folder_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!impl::names_in(inside.get()).empty()) {
            throw impl::place_refused("the directory is not empty");
        }
        struct stat current {};
        if (::stat(".", &current) == 0 && impl::same_entry(current, replaced_)) {
            throw impl::place_refused("the directory is the current directory, which a new one cannot replace");
        }
    }

    // Refuses a place that exists and that the rename would be refused to replace.
    void check_replaceable() const {
        if (!replaces_) {
            return;
        }
        const bool is_folder = kind_ == entry_kind::folder;
        if (impl::is_mount_point(folder_.get(), name_)) {
            throw impl::place_refused(is_folder ? "the directory is a mount point"
                                                : "the file is a mount point, which a rename cannot replace");
        }
        struct stat folder {};
        impl::check(::fstat(folder_.get(), &folder));
        const uid_t user = ::geteuid();
        if ((folder.st_mode & S_ISVTX) != 0 && user != folder.st_uid && user != replaced_.st_uid &&
            !impl::may_override_owners()) {
            const std::string entry = is_folder ? "directory" : "file";
            throw impl::place_refused("the folder " + folder_text_ + " is sticky: only its owner or the " + entry +
                                      "'s owner may replace the " + entry);
        }
    }

    void make_hidden() {
        const bool is_folder = kind_ == entry_kind::folder;
        for (;;) {
            const std::string hidden = impl::hidden_name(name_, is_folder);
            const std::string registered = impl::path_in(folder_, folder_text_, hidden);
            const int error = impl::hidden_entries::instance().add(registered, [&] {
                int made = 0;
                lock_ = impl::make_locked(folder_.get(), hidden, is_folder, made);
                return made;
            });
            if (error == 0) {
                hidden_ = hidden;
                registered_ = registered;
                return;
            }
            if (error != EEXIST) {
                throw impl::place_refused("cannot make the new " + std::string(is_folder ? "folder" : "file") +
                                          " beside it, in the folder " + folder_text_ + ": " +
                                          std::generic_category().message(error));
            }
        }
    }

    // What replaces an entry gets exactly its rights (mode, owner and group where allowed, ACLs);
    // a new entry those it would have got had it been made in the place directly. `made` is the
    // entry in the open `folder` that takes the place.
    void give_final_attributes(int folder, const std::string& made) const { final_rights().give_to(folder, made); }

    impl::access_rights final_rights() const {
        return replaces_ ? impl::access_rights::of(folder_.get(), name_)
                         : impl::access_rights::for_new(folder_.get(), kind_ == entry_kind::folder);
    }

    std::string out_;
    entry_kind kind_;
    // The open real folder of the place and the place's name in it, what was there, and the
    // hidden entry beside it (empty when written in place or once moved) with the lock that holds
    // it and the path under which the signal clean-up knows it.
    impl::unique_descriptor folder_;
    std::string folder_text_;
    std::string name_;
    struct stat replaced_ {};
    bool replaces_ = false;
    bool in_place_ = false;
    impl::unique_descriptor process_descriptor_;
    std::string hidden_;
    impl::unique_descriptor lock_;
    std::string registered_;
    bool prepared_ = false;
};

} // namespace kestrum_examples
