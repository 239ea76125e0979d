#pragma once

// A new store at a folder DIR, all or nothing: made as the folder "store" in a private hidden folder
// ".<name>.kestrum-import-<16 hex>" beside DIR, reached only by descriptors and renamed onto DIR; a new
// DIR's store gets at once what `mkdir DIR` gives. Failures name DIR. The hidden folder's mark, locked
// (flock) from first to last, lets a later import remove what a killed one left, a store's large log too.

#include <climits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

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
inline constexpr const char* store_name = "store";
inline constexpr int as_folder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
inline std::string mark_of(const std::string& hidden) { return import_marker + hidden.substr(hidden.size() - 16); }

// Each hidden folder of this user that is empty or whose mark no live run holds, with its store. What
// cannot be listed, opened or removed is left: a clean-up never stands in a run's way.
inline void remove_left_imports(int folder) {
    try {
        for_each_name(folder, [folder](const std::string& name) {
            const std::size_t digits = name.size() - 16;
            const bool named = name.size() >= 2 + import_marker.size() + 16 && name.front() == '.' &&
                               name.compare(digits - import_marker.size(), import_marker.size(), import_marker) == 0 &&
                               name.find_first_not_of("0123456789abcdef", digits) == std::string::npos;
            const unique_descriptor inside(named ? ::openat(folder, name.c_str(), as_folder) : -1);
            struct stat status {};
            const bool full = ::fstat(inside.get(), &status) == 0 && status.st_uid == ::geteuid() &&
                              ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0;
            const unique_descriptor mark(full ? ::openat(inside.get(), mark_of(name).c_str(),
                                                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                              : -1);
            if (::fstat(mark.get(), &status) == 0 && S_ISREG(status.st_mode) &&
                ::flock(mark.get(), LOCK_EX | LOCK_NB) == 0) {
                const unique_descriptor store(::openat(inside.get(), store_name, as_folder));
                remove_folder(folder, name.c_str(), inside.get(), store.get());
            }
        });
    } catch (const std::system_error&) {
    }
}

} // namespace impl

class store_folder {
public:
    // Throws std::runtime_error "Cannot create a store at <directory>: <reason>", as every step does.
    explicit store_folder(std::string directory) : directory_(std::move(directory)) {
        guarded([&] { place(); });
    }

    // `open` makes the store at the path it is given and returns it open; `fill` fills and closes it.
    // Without /proc the library moves a store made beside there: a signal waits, the folder reopened.
    template <typename Open, typename Fill>
    void make(Open open, Fill fill) {
        guarded([&] {
            std::unique_lock<std::mutex> waiting = impl::registered_entry::signals_waiting();
            auto store = open(made_path_);
            if (!impl::descriptors_have_paths()) {
                hold(hidden_.get(), impl::store_name, store_, waiting);
            }
            waiting.unlock();
            fill(store);
            prepare();
        });
    }

    // The path of the store folder through its descriptor, which names it also after the commit.
    const std::string& made_path() const { return made_path_; }

    // `text` with the store folder, once made, named as DIR.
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

    // The store leaves the hidden folder, reached by its descriptor, for DIR; the rest goes after it.
    void commit() {
        guarded([&] {
            registered_->rename_onto(place_.name, impl::store_name);
            impl::remove_folder(place_.folder.get(), registered_->name().c_str(), hidden_.get());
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
            const auto existing = impl::checked(::openat(folder, place_.name.c_str(), impl::as_folder));
            impl::check_empty(existing.get());
            folder_rights_ = impl::access_rights::of(existing.get());
        }
        const std::string longest_file = "OPTIONS-00000000000000000000.dbtmp";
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
        registered_.emplace(place_, impl::import_marker, "folder",
                            [folder](const std::string& name) { return ::mkdirat(folder, name.c_str(), 0700) == 0; });
        const std::string& hidden = registered_->name();
        hold(folder, hidden, hidden_, impl::registered_entry::signals_waiting());
        // A run killed before the mark leaves an empty folder; one whose folder was so removed fails.
        mark_ = impl::checked(::openat(hidden_.get(), impl::mark_of(hidden).c_str(),
                                       O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        impl::check(::flock(mark_.get(), LOCK_EX | LOCK_NB));
        impl::check(::mkdirat(hidden_.get(), impl::store_name, 0777));
        hold(hidden_.get(), impl::store_name, store_, impl::registered_entry::signals_waiting());
        const int store = store_.get();
        made_path_ = impl::descriptors_have_paths() ? impl::descriptor_path(store)
                                                    : place_.folder_text + "/" + hidden + "/" + impl::store_name;
        // What the store's library makes inherits what it would in an existing DIR: its group, default ACL.
        if (place_.found) {
            if (::fchown(store, static_cast<uid_t>(-1), folder_rights_->group) == 0) {
                impl::check(::fchmod(store, 0700 | (folder_rights_->mode & S_ISGID)));
            }
            folder_rights_->give_default_to(store);
        }
    }

    // Opens the run's folder `name` in `at` into `held` for it and a signal's clean-up: signals wait.
    void hold(int at, const std::string& name, impl::unique_descriptor& held, const std::unique_lock<std::mutex>&) {
        impl::unique_descriptor opened = impl::checked(::openat(at, name.c_str(), impl::as_folder));
        if (impl::status_of(opened.get()).st_uid != ::geteuid()) {
            throw std::runtime_error("the new folder beside it was replaced");
        }
        held = std::move(opened);
        registered_->opened(hidden_.get(), store_.get());
    }

    // The store's files keep what the system gave them there, DIR's owner and group added for an
    // existing DIR where the program may (so that DIR's owner can use the store); all are synced.
    void prepare() {
        const int store = store_.get();
        impl::for_each_name(store, [&](const char* name) {
            const auto file = impl::checked(::openat(store, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (S_ISREG(impl::status_of(file.get()).st_mode)) {
                if (folder_rights_) {
                    impl::access_rights given = impl::access_rights::of(file.get());
                    given.user = folder_rights_->user;
                    given.group = folder_rights_->group;
                    given.give_to(file.get());
                }
                impl::check(::fsync(file.get()));
            }
        });
        if (folder_rights_) {
            folder_rights_->give_to(store);
        }
        impl::check(::fsync(store));
    }

    template <typename Step>
    void guarded(Step step) {
        impl::guarded(step, [this](const std::string& reason) { return std::runtime_error(failure(reason)); });
    }

    std::string directory_;
    impl::place place_;
    std::string made_path_;
    impl::unique_descriptor hidden_;
    impl::unique_descriptor store_;
    impl::unique_descriptor mark_;
    std::optional<impl::access_rights> folder_rights_;
    // Last, so that it goes first, while the folders are still open.
    std::optional<impl::registered_entry> registered_;
};

} // namespace kestrum_programs
