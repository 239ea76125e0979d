#pragma once

// A new store at a folder DIR, all or nothing: made in one private hidden folder beside DIR, held
// open and handed to the store's library as "/proc/self/fd/N", so that no name of it is resolved
// again; given the rights it would have had if made inside DIR, and renamed onto DIR. Every failure
// names DIR. Its mark ".<name>.kestrum-mark-<the folder's 16 hex digits>" lies beside it, made first,
// locked (flock) until the run ends and removed last: a later import in the same folder removes a
// killed run's mark and folder (a store's log preallocates hundreds of megabytes), never recursively.

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access_rights.h"
#include "output_place.h"
#include "registered_entry.h"

namespace kestrum_programs {
namespace impl {

inline const std::string import_marker = ".kestrum-import-";
inline const std::string mark_marker = ".kestrum-mark-";

// Whether `name` in `folder` is still the entry whose status is `status`.
inline bool still_names(int folder, const std::string& name, const struct stat& status) {
    struct stat now {};
    return ::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_entry(now, status);
}

// Whether the mark `name` in `at` is this user's and no live run holds it: then `mark` holds its lock.
inline bool left_mark(int at, const std::string& name, unique_descriptor& mark) {
    mark = unique_descriptor(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    return mark && ::fstat(mark.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
           ::flock(mark.get(), LOCK_EX | LOCK_NB) == 0 && still_names(at, name, status);
}

// What killed imports of this user left: each mark no live run holds, with the hidden folder of its
// digits, and each hidden folder of an earlier kind that holds such a mark of its own. The folder's
// top-level files go, then the folder (a full subfolder keeps it, and then its mark), then the mark.
// What cannot be listed, opened, locked or removed is left: a clean-up never stands in a run's way.
inline void remove_left_imports(int folder) {
    std::vector<std::string> names;
    try {
        for_each_name(folder, [&](std::string_view name) {
            const std::size_t digits = name.size() - std::min<std::size_t>(name.size(), 16);
            for (const std::string& marker : {import_marker, mark_marker}) {
                if (digits >= 1 + marker.size() && name.front() == '.' && name.substr(0, digits).ends_with(marker) &&
                    name.find_first_not_of("0123456789abcdef", digits) == std::string_view::npos) {
                    names.emplace_back(name);
                }
            }
        });
    } catch (const std::system_error&) {
        return;
    }
    for (const std::string& name : names) {
        const std::string digits = name.substr(name.size() - 16);
        const bool is_mark = name.compare(name.size() - 16 - mark_marker.size(), mark_marker.size(), mark_marker) == 0;
        const std::string start = name.substr(0, name.size() - 16 - (is_mark ? mark_marker : import_marker).size());
        const std::string hidden = start + import_marker + digits;
        unique_descriptor mark;
        const bool marked_beside = std::ranges::find(names, start + mark_marker + digits) != names.end();
        if (is_mark ? !left_mark(folder, name, mark) : marked_beside) {
            continue;
        }
        const unique_descriptor inside(::openat(folder, hidden.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inside && (is_mark || left_mark(inside.get(), import_marker + digits, mark))) {
            remove_folder(folder, hidden.c_str(), inside.get());
        }
        if (struct stat status {}; is_mark && ::fstatat(folder, hidden.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            ::unlinkat(folder, name.c_str(), 0);
        }
    }
}

} // namespace impl

class store_folder {
public:
    // Throws std::runtime_error "Cannot create a store at <directory>: <reason>", as every step does.
    explicit store_folder(std::string directory) : directory_(std::move(directory)) {
        guarded([&] { place(); });
    }

    // `open` makes the store at the hidden folder's path and returns it open; `fill` fills and closes
    // it. Without /proc the library makes it beside the folder and moves it there: a signal waits.
    template <typename Open, typename Fill>
    void make(Open open, Fill fill) {
        guarded([&] {
            std::unique_lock<std::mutex> waiting = impl::registered_entry::signals_waiting();
            auto store = open(made_path_);
            if (!impl::descriptors_have_paths()) {
                hold_made(waiting);
            }
            waiting.unlock();
            fill(store);
            prepare();
        });
    }

    // The path of the hidden folder through its descriptor, which names it also after the commit.
    const std::string& made_path() const { return made_path_; }

    // `text` with the hidden folder, once made, named as DIR.
    std::string named(std::string text) const {
        for (std::size_t at = made_path_.empty() ? text.npos : text.find(made_path_); at != text.npos;
             at = text.find(made_path_, at + directory_.size())) {
            text.replace(at, made_path_.size(), directory_);
        }
        return text;
    }

    // The library's own "Cannot create a store at" is said once.
    std::string failure(const std::string& reason) const {
        const std::string prefix = "Cannot create a store at " + directory_ + ": ";
        const std::string text = named(reason);
        return prefix + (text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text);
    }

    // The hidden name must still be the folder the run made: another user who may write the folder
    // can have moved or replaced it.
    void commit() {
        guarded([&] {
            if (!impl::still_names(place_.folder.get(), registered_->name(), impl::status_of(inside_.get()))) {
                throw std::runtime_error("the new folder beside it was moved or replaced");
            }
            registered_->rename_onto(place_.name);
        });
    }

private:
    void place() {
        place_ = impl::find_place(directory_, entry_kind::folder);
        impl::check_replaceable(place_, entry_kind::folder);
        const int folder = place_.folder.get();
        if (place_.found) {
            if (!S_ISDIR(place_.found->st_mode)) {
                throw std::runtime_error("the path is not a directory");
            }
            const impl::unique_descriptor existing = impl::checked(
                ::openat(folder, place_.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            impl::check_empty(existing.get());
            folder_rights_ = impl::access_rights::of(existing.get());
        }
        constexpr std::string_view longest_file = "OPTIONS-00000000000000000000.dbtmp";
        if (directory_.size() + 1 + longest_file.size() >= PATH_MAX) {
            throw std::runtime_error("File name too long: the paths of the store's files would pass the system's "
                                     "limit, and the store could not be opened again by this path (at most " +
                                     std::to_string(PATH_MAX - 2 - longest_file.size()) + " bytes)");
        }
        const struct stat parent = impl::status_of(folder);
        if (!impl::descriptors_have_paths() && (parent.st_uid != ::geteuid() || (parent.st_mode & 022) != 0)) {
            throw std::runtime_error("without /proc the new store could only be reached by a name in the folder " +
                                     place_.folder_text + ", which another user may change");
        }
        impl::remove_left_imports(folder);
        place_mark();
        // A user outside a setgid folder's group loses the setgid bit with any change of mode (the
        // kernel says so on the mark): a new DIR's folder is then made as mkdir makes it, and kept so.
        const bool as_made = !place_.found && (parent.st_mode & S_ISGID) != 0 &&
                             ::fchmod(mark_file_.get(), 02600) == 0 &&
                             (impl::status_of(mark_file_.get()).st_mode & S_ISGID) == 0;
        const std::string digits = mark_->name().substr(mark_->name().size() - 16);
        registered_.emplace(
            place_, impl::import_marker, "folder",
            [&](const std::string& name) { return ::mkdirat(folder, name.c_str(), as_made ? 0777 : 0700) == 0; },
            digits);
        hold_made(impl::registered_entry::signals_waiting());
        const int inside = inside_.get();
        made_path_ = impl::descriptors_have_paths() ? impl::descriptor_path(inside)
                                                    : place_.folder_text + "/" + registered_->name();
        // What is made in the folder from now on inherits what it would inside an existing DIR:
        // DIR's group and default ACL. A new DIR's come from the folder it is made in.
        if (place_.found) {
            if (::fchown(inside, static_cast<uid_t>(-1), folder_rights_->group) == 0) {
                impl::check(::fchmod(inside, 0700 | (folder_rights_->mode & S_ISGID)));
            }
            folder_rights_->give_default_to(inside);
        } else if (!as_made) {
            folder_rights_ = impl::access_rights::of_new(inside, entry_kind::folder);
        }
    }

    // Opens the hidden folder, while signals wait, and checks that it is the run's own.
    void hold_made(const std::unique_lock<std::mutex>&) {
        inside_ = impl::checked(::openat(place_.folder.get(), registered_->name().c_str(),
                                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        registered_->opened(inside_.get());
        if (impl::status_of(inside_.get()).st_uid != ::geteuid()) {
            throw std::runtime_error("the new folder beside it was replaced");
        }
    }

    // The mark, made and locked before the folder: no clean-up finds the folder without its mark.
    // One that a clean-up locked or removed first is left to it, and another one made.
    void place_mark() {
        for (int attempt = 0;; ++attempt) {
            mark_.emplace(place_, impl::mark_marker, "folder", [&](const std::string& name) {
                mark_file_ = impl::unique_descriptor(::openat(place_.folder.get(), name.c_str(),
                                                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
                return bool(mark_file_);
            });
            const bool locked = ::flock(mark_file_.get(), LOCK_EX | LOCK_NB) == 0;
            impl::fail_if(!locked && (errno != EWOULDBLOCK || attempt == 8), errno);
            if (locked && impl::status_of(mark_file_.get()).st_nlink != 0) {
                return;
            }
        }
    }

    // The store's files, then the folder, get their rights and are synced.
    void prepare() {
        impl::access_rights given = impl::access_rights::of_new(inside_.get(), entry_kind::file);
        if (place_.found) {
            given.user = folder_rights_->user;
            given.group = folder_rights_->group;
        }
        impl::for_each_name(inside_.get(), [&](const char* name) {
            const impl::unique_descriptor file =
                impl::checked(::openat(inside_.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (S_ISREG(impl::status_of(file.get()).st_mode)) {
                given.give_to(file.get());
                impl::check(::fsync(file.get()));
            }
        });
        if (folder_rights_) {
            folder_rights_->give_to(inside_.get());
        }
        impl::check(::fsync(inside_.get()));
    }

    template <typename Step>
    void guarded(Step step) {
        impl::guarded(step, [this](const std::string& reason) { return std::runtime_error(failure(reason)); });
    }

    std::string directory_;
    impl::place place_;
    std::string made_path_;
    impl::unique_descriptor mark_file_;
    impl::unique_descriptor inside_;
    std::optional<impl::access_rights> folder_rights_;
    // Last, so that they go first, while the folders are still open; the folder before its mark.
    std::optional<impl::registered_entry> mark_;
    std::optional<impl::registered_entry> registered_;
};

} // namespace kestrum_programs
