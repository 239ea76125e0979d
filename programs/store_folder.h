#pragma once

// A new store at a folder DIR, all or nothing: made in one private hidden folder beside DIR, given
// the rights it would have had if made inside DIR, and renamed onto DIR. Every failure names DIR.
//
// The hidden folder ".<name>.kestrum-import-<16 hex digits>" holds a mark
// ".kestrum-import-<the same digits>" that its run keeps locked (flock) until the store is whole. A
// killed run's lock goes with it, and a later run in the same folder removes such folders of its
// user (a store's preallocated log takes hundreds of megabytes). Never a recursive removal.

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
#include "signal_cleanup.h"

namespace kestrum_programs {
namespace impl {

inline const std::string import_marker = ".kestrum-import-";

inline std::string mark_of(const std::string& hidden) { return import_marker + hidden.substr(hidden.size() - 16); }

// Each hidden folder of this user whose mark no live run holds. What cannot be listed, opened or
// removed is left: a clean-up never stands in a run's way.
inline void remove_left_imports(int folder) {
    std::vector<std::string> names;
    try {
        for_each_name(folder, [&](const std::string& name) {
            const std::size_t digits = name.size() - 16;
            if (name.size() >= 2 + import_marker.size() + 16 && name.front() == '.' &&
                name.compare(digits - import_marker.size(), import_marker.size(), import_marker) == 0 &&
                name.find_first_not_of("0123456789abcdef", digits) == std::string::npos) {
                names.push_back(name);
            }
        });
    } catch (const std::system_error&) {
        return;
    }
    for (const std::string& name : names) {
        const unique_descriptor inside(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!inside || ::fstat(inside.get(), &status) != 0 || status.st_uid != ::geteuid()) {
            continue;
        }
        const unique_descriptor mark(
            ::openat(inside.get(), mark_of(name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (mark && ::fstat(mark.get(), &status) == 0 && S_ISREG(status.st_mode) &&
            ::flock(mark.get(), LOCK_EX | LOCK_NB) == 0) {
            remove_folder(folder, name.c_str(), inside.get());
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

    // `open` makes the store at the path it is given and returns it open; `fill` fills and closes it.
    // The store's library makes the store beside the hidden folder and moves it there: a signal
    // waits, so that the clean-up finds the store where it looks.
    template <typename Open, typename Fill>
    void make(Open open, Fill fill) {
        guarded([&] {
            std::unique_lock<std::mutex> waiting = impl::registered_entry::signals_waiting();
            auto store = open(made_path_);
            mark();
            waiting.unlock();
            fill(store);
            prepare();
        });
    }

    // A short path through the open folder.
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

    void commit() {
        guarded([&] { registered_->rename_onto(place_.name); });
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
        impl::remove_left_imports(folder);
        registered_.emplace(place_, impl::import_marker, "folder",
                            [folder](const std::string& name) { return ::mkdirat(folder, name.c_str(), 0700) == 0; });
        const std::string& hidden = registered_->name();
        made_path_ = (impl::descriptors_have_paths() ? impl::descriptor_path(folder) : place_.folder_text) + "/" + hidden;
        // Read before the folder holds a mark (a run killed with the probe there leaves a folder no
        // clean-up could empty), while signals wait (one now would find the folder not empty).
        if (!folder_rights_) {
            const std::unique_lock<std::mutex> waiting = impl::registered_entry::signals_waiting();
            folder_rights_ = impl::access_rights::of_new(
                impl::checked(::openat(folder, hidden.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)).get(),
                entry_kind::folder);
        }
    }

    // The mark is made under a name no clean-up looks for, locked, then renamed: no clean-up finds a
    // mark unlocked. What is made in the folder from then on inherits what it would inside an
    // existing DIR: DIR's group and default ACL. A new DIR's got them where the library made it.
    void mark() {
        inside_ = impl::checked(
            ::openat(place_.folder.get(), registered_->name().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int inside = inside_.get();
        registered_->opened(inside);
        mark_ = impl::checked(::openat(inside, ".kestrum-lock", O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        impl::check(::flock(mark_.get(), LOCK_EX | LOCK_NB));
        impl::check(::renameat(inside, ".kestrum-lock", inside, impl::mark_of(registered_->name()).c_str()));
        if (place_.found) {
            if (::fchown(inside, static_cast<uid_t>(-1), folder_rights_->group) == 0) {
                impl::check(::fchmod(inside, 0700 | (folder_rights_->mode & S_ISGID)));
            }
            folder_rights_->give_default_to(inside);
        }
    }

    // The mark goes last, before the folder's rights, which may not let its owner remove entries:
    // until then a killed run leaves what the next one removes.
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
        impl::check(::unlinkat(inside_.get(), impl::mark_of(registered_->name()).c_str(), 0));
        folder_rights_->give_to(inside_.get());
        impl::check(::fsync(inside_.get()));
    }

    template <typename Step>
    void guarded(Step step) {
        impl::guarded(step, [this](const std::string& reason) { return std::runtime_error(failure(reason)); });
    }

    std::string directory_;
    impl::place place_;
    std::string made_path_;
    impl::unique_descriptor inside_;
    impl::unique_descriptor mark_;
    std::optional<impl::access_rights> folder_rights_;
    // Last, so that it goes first, while the folders are still open.
    std::optional<impl::registered_entry> registered_;
};

} // namespace kestrum_programs
