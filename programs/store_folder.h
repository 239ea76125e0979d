#pragma once

// Makes a new store at a folder DIR all or nothing. Before any work DIR is checked (missing or an
// empty folder, not the current folder, no mount point, in a folder where it can be replaced, short
// enough that the store can be reopened by its path) and one private hidden folder is made beside
// it (see leftover_stores.h), in which the store is made directly, marked as this run's, filled,
// closed, given the rights it would have had if made inside DIR (the files) and those of DIR (the
// folder), and put on the disk. The program may then read it where it is and, its run done, move it
// into place with one rename. At every moment DIR is as it was or holds the whole store. Every
// failure names DIR, never the hidden folder.

#include <climits>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "access_rights.h"
#include "leftover_stores.h"
#include "output_place.h"
#include "signal_cleanup.h"

namespace kestrum_programs {

class store_folder {
public:
    // Throws std::runtime_error "Cannot create a store at <directory>: <reason>" when no new store
    // can be moved into `directory`.
    explicit store_folder(std::string directory) : directory_(std::move(directory)) {
        guarded([&] { place(); });
    }

    // Has `open` make the store at the path it is given and return it open, marks the folder as this
    // run's, has `fill` fill and close the store, then prepares it to be read at `made_path` and
    // moved into place. Whatever fails is thrown as "Cannot create a store at <directory>:
    // <reason>", DIR left as it was.
    template <typename Open, typename Fill>
    void make(Open open, Fill fill) {
        guarded([&] {
            // The store's library makes the store beside the hidden folder and then moves it there,
            // in a moment: a signal waits for it, so that the clean-up finds the store where it
            // looks for it.
            std::unique_lock<std::mutex> waiting = impl::registered_entry::signals_waiting();
            auto store = open(made_path());
            mark();
            waiting.unlock();
            fill(store);
        });
        guarded([&] { prepare(); });
    }

    // Where the store is made, until it is moved into place: a short path through the open folder.
    std::string made_path() const {
        return impl::descriptors_have_paths() ? impl::descriptor_path(place_.folder.get()) + "/" + hidden_
                                              : real_path();
    }

    // `text` with the hidden folder named as DIR.
    std::string named(std::string text) const {
        for (const std::string& made : {made_path(), real_path()}) {
            for (std::size_t at = text.find(made); at != std::string::npos; at = text.find(made, at + directory_.size())) {
                text.replace(at, made.size(), directory_);
            }
        }
        return text;
    }

    // "Cannot create a store at <directory>: <reason>", the hidden folder named as DIR, and the
    // library's own "Cannot create a store at" said once.
    std::string failure(const std::string& reason) const {
        std::string text = named(reason);
        if (text.rfind(prefix(), 0) == 0) {
            text.erase(0, prefix().size());
        }
        return prefix() + text;
    }

    // Moves the store into place; thrown as "Cannot create a store at <directory>: <reason>".
    void commit() {
        guarded([&] {
            registered_->move_into_place([&] {
                impl::check(::renameat(place_.folder.get(), hidden_.c_str(), place_.folder.get(), place_.name.c_str()));
            });
            impl::sync_folder(place_.folder.get());
        });
    }

private:
    void place() {
        place_ = impl::find_place(directory_, entry_kind::folder);
        impl::check_replaceable(place_, entry_kind::folder);
        if (place_.found) {
            if (!S_ISDIR(place_.found->st_mode)) {
                throw impl::place_refused("the path is not a directory");
            }
            const impl::unique_descriptor existing = impl::checked(::openat(
                place_.folder.get(), place_.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!impl::names_in(existing.get()).empty()) {
                throw impl::place_refused("the directory is not empty");
            }
            struct stat current {};
            if (::stat(".", &current) == 0 && impl::same_entry(current, *place_.found)) {
                throw impl::place_refused("the directory is the current directory, which a new one cannot replace");
            }
            folder_rights_ = impl::access_rights::of(existing.get());
        }
        // The longest name of a file the store's database makes.
        constexpr std::string_view longest_file = "OPTIONS-00000000000000000000.dbtmp";
        if (directory_.size() + 1 + longest_file.size() >= PATH_MAX) {
            throw impl::place_refused("File name too long: the paths of the store's files would pass the system's "
                                      "limit, and the store could not be opened again by this path (at most " +
                                      std::to_string(PATH_MAX - 2 - longest_file.size()) + " bytes)");
        }
        impl::remove_left_imports(place_.folder.get());
        for (int attempt = 0; hidden_.empty(); ++attempt) {
            const std::string hidden = impl::hidden_name(place_.name, impl::import_marker, digits_);
            if (::mkdirat(place_.folder.get(), hidden.c_str(), 0700) == 0) {
                registered_.emplace(place_.folder.get(), hidden);
                hidden_ = hidden;
            } else if (errno != EEXIST || attempt == 8) {
                throw impl::place_refused("cannot make the new folder beside it, in the folder " + place_.folder_text +
                                          ": " + std::generic_category().message(errno));
            }
        }
    }

    // Holds the folder the store was made in, marks it as this run's, and has what is made in it from now
    // on inherit what it would inside DIR: DIR's group and default ACL, or, for a new DIR, those the
    // folder inherited, read from a folder the system makes in it as `mkdir DIR` would.
    void mark() {
        inside_ = impl::checked(
            ::openat(place_.folder.get(), hidden_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        registered_->opened(inside_.get());
        mark_ = impl::make_mark(inside_.get(), digits_);
        if (folder_rights_) {
            if (::fchown(inside_.get(), static_cast<uid_t>(-1), *folder_rights_->group()) == 0) {
                impl::check(::fchmod(inside_.get(), 0700 | (folder_rights_->mode() & S_ISGID)));
            }
            folder_rights_->give_default_to(inside_.get());
            return;
        }
        folder_rights_ = impl::access_rights::of_new_folder(inside_.get());
    }

    // Gives each file of the store the rights a file made inside DIR gets (DIR's owner and group
    // where DIR was there), syncs it, and gives the folder DIR's rights. The mark goes first: the
    // folder's rights may not let its owner remove entries.
    void prepare() {
        // The database makes its files with mode 0644.
        const impl::access_rights file_rights = impl::access_rights::of_new_file(inside_.get(), 0644);
        const impl::access_rights given = place_.found ? file_rights.owned_as(*folder_rights_) : file_rights;
        impl::check(::unlinkat(inside_.get(), (impl::import_marker + digits_).c_str(), 0));
        for (const std::string& name : impl::names_in(inside_.get())) {
            const impl::unique_descriptor file =
                impl::checked(::openat(inside_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            if (S_ISREG(impl::status_of(file.get()).st_mode)) {
                given.give_to(file.get());
                impl::check(::fsync(file.get()));
            }
        }
        folder_rights_->give_to(inside_.get());
        impl::check(::fsync(inside_.get()));
    }

    std::string real_path() const { return place_.folder_text + "/" + hidden_; }

    template <typename Step>
    void guarded(Step step) {
        try {
            step();
        } catch (const std::exception& e) {
            throw std::runtime_error(failure(impl::reason_of(e)));
        }
    }

    std::string prefix() const { return "Cannot create a store at " + directory_ + ": "; }

    std::string directory_;
    impl::place place_;
    // The hidden folder, its 16 digits, the descriptor it is open at once the store is made, the
    // mark's lock, and the rights the folder takes: DIR's, or those of a new DIR.
    std::string hidden_;
    std::string digits_;
    impl::unique_descriptor inside_;
    impl::unique_descriptor mark_;
    std::optional<impl::access_rights> folder_rights_;
    // Last, so that it goes first, while the folders are still open.
    std::optional<impl::registered_entry> registered_;
};

} // namespace kestrum_programs
