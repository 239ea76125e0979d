#pragma once

// A new store at a folder DIR, all or nothing: made as the folder "store-<16 hex>" in a private hidden folder
// ".<name>.kestrum-import-<16 hex>" beside DIR, proved the run's own once opened, and renamed onto DIR; a new
// DIR's store gets at once what `mkdir DIR` gives. The store's library reaches it by its name in the hidden
// folder, held open as the run's current folder meanwhile: no name passes a folder another user may change,
// with or without /proc. Failures name DIR. The hidden folder's mark, locked (flock) from before it is named,
// lets a later import remove what a killed one left, a store's large log too.

#include <cctype>
#include <climits>
#include <optional>
#include <regex>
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
inline constexpr int as_folder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
inline std::string mark_of(const std::string& hidden) { return import_marker + hidden.substr(hidden.size() - 16); }

// Whether the entry open at `descriptor` is the user's, of the type and mode `kind` (a setgid bit aside),
// with no other name when it is a file.
inline bool own(int descriptor, mode_t kind) {
    struct stat status {};
    return ::fstat(descriptor, &status) == 0 && status.st_uid == ::geteuid() && (status.st_mode & ~S_ISGID) == kind &&
           (S_ISDIR(kind) || status.st_nlink == 1);
}

// Each hidden folder of this user, of mode 0700, that is empty or holds only what a killed run made: its
// own mark, which no live run holds locked, and one store folder (named "store" by earlier builds) of regular
// files named as RocksDB names a store's. Nothing deeper, nor what cannot be listed, opened or removed: a
// clean-up never stands in a run's way.
inline void remove_left_imports(int folder) {
    static const std::regex hidden_folder(R"(\..+\.kestrum-import-[0-9a-f]{16})"), store_folder("store(-[0-9a-f]{16})?");
    static const std::regex store_file(
        R"(CURRENT|IDENTITY|LOCK|LOG(\.old\..*)?|(MANIFEST|OPTIONS)-\d+(\.dbtmp)?|\d+\.(log|sst|dbtmp))");
    try {
        for_each_name(folder, [folder](const std::string& name) {
            const bool named = std::regex_match(name, hidden_folder);
            const unique_descriptor inside(named ? ::openat(folder, name.c_str(), as_folder) : -1);
            if (!own(inside.get(), S_IFDIR | 0700) || ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0) {
                return;
            }
            const std::string mark_name = mark_of(name);
            const unique_descriptor mark(
                ::openat(inside.get(), mark_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            bool left = own(mark.get(), S_IFREG | 0600) && ::flock(mark.get(), LOCK_EX | LOCK_NB) == 0;
            unique_descriptor store;
            for_each_name(inside.get(), [&](const char* entry) {
                const bool is_store = !store && std::regex_match(entry, store_folder) &&
                                      (store = unique_descriptor(::openat(inside.get(), entry, as_folder)));
                left = left && (entry == mark_name || is_store);
            });
            if (left && store) {
                for_each_name(store.get(), [&](const char* entry) {
                    left = left && std::regex_match(entry, store_file) && S_ISREG(status_of(store.get(), entry).st_mode);
                });
            }
            if (left) {
                remove_folder(folder, name.c_str(), inside.get(), store.get());
            }
        });
    } catch (const std::system_error&) {
    }
}

// The run's mark `name` in its hidden folder, locked and private. It is made nameless, locked, then named
// where the system lets it (O_TMPFILE, and /proc or CAP_DAC_READ_SEARCH), so that another import's clean-up
// never finds it unlocked; elsewhere it is made named, and a clean-up that locks it first fails this run.
inline unique_descriptor locked_mark(int hidden, const std::string& name) {
    unique_descriptor mark(::openat(hidden, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    const bool named = mark && ::flock(mark.get(), LOCK_EX | LOCK_NB) == 0 &&
                       (::linkat(mark.get(), "", hidden, name.c_str(), AT_EMPTY_PATH) == 0 ||
                        ::linkat(AT_FDCWD, descriptor_path(mark.get()).c_str(), hidden, name.c_str(), AT_SYMLINK_FOLLOW) == 0);
    if (!named) {
        mark = checked(::openat(hidden, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        check(::flock(mark.get(), LOCK_EX | LOCK_NB));
    }
    check(::fchmod(mark.get(), 0600));
    return mark;
}

// What a folder made in the folder of `at` asking for mode 0700 gets there (owner, mode, group, ACLs), read
// from a real one, hidden and removed at once: a file system may give folders other rights than files. As
// another user may swap a folder in for it, the group and access ACL are read from a nameless file where the
// system makes one, and the default ACL is the folder's. A failure is said as the new folder's.
inline access_rights made_private_in(const place& at) {
    const int folder = at.folder.get();
    const registered_entry probe(at, ".kestrum-", "folder",
                                 [folder](const std::string& name) { return ::mkdirat(folder, name.c_str(), 0700) == 0; });
    access_rights made = access_rights::of(checked(::openat(folder, probe.name().c_str(), as_folder)).get());
    if (const unique_descriptor file(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0700)); file) {
        const access_rights given = access_rights::of(file.get());
        made.group = given.group;
        made.access_acl = given.access_acl;
    }
    made.default_acl = access_rights::of(folder).default_acl;
    return made;
}

// Until it goes, the run works in the folder open at `folder`; then again in the one it worked in, which
// must be opened first (a folder the user may not search cannot be, and is not needed again).
struct working_in {
    explicit working_in(int folder) : before(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        fail_if(!before && errno != EACCES, errno);
        check(::fchdir(folder));
    }
    ~working_in() { static_cast<void>(before && ::fchdir(before.get()) == 0); }
    const unique_descriptor before;
};

} // namespace impl

class store_folder {
public:
    // Throws std::runtime_error "Cannot create a store at <directory>: <reason>", as every step does.
    explicit store_folder(std::string directory)
        : directory_(std::move(directory)), store_name_("store-" + impl::random_digits()) {
        guarded([&] { place(); });
    }

    // Once the import has passed its checks, removes what killed imports left beside DIR; then, in the
    // hidden folder, `create` makes the store in place at the name it is given and returns it open,
    // `fill` fills and closes it, and `read` opens it again by that name, read-only, to be read after.
    template <typename Create, typename Fill, typename Read>
    void make(Create create, Fill fill, Read read) {
        guarded([&] {
            impl::remove_left_imports(place_.folder.get());
            const impl::working_in hidden(hidden_.get());
            auto store = create(store_name_);
            fill(store);
            prepare();
            read(store_name_);
        });
    }

    // `text` with the store folder's name, where no other character of a name follows it, said as DIR.
    std::string named(std::string text) const {
        for (std::size_t at = text.find(store_name_); at != text.npos; at = text.find(store_name_, at + 1)) {
            if (const char next = text.c_str()[at + store_name_.size()];
                !std::isalnum(static_cast<unsigned char>(next)) && next != '.' && next != '-' && next != '_') {
                text.replace(at, store_name_.size(), directory_);
            }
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
            registered_->rename_onto(place_.name, store_name_.c_str());
            mark_.reset();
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
        // Where another user may swap one of the user's folders in for the one made (the folder's owner, or a
        // group or others who may write it: the mode's group bits are an ACL's mask, which bounds its entries),
        // the made one is told by what mkdir gives there (the user's own, private, its group, ACLs), which a file system
        // that keeps no modes or gives another owner cannot give: such a folder is refused before anything is made.
        std::optional<impl::access_rights> expected;
        if (const struct stat status = impl::status_of(folder);
            status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            expected = impl::made_private_in(place_);
            if (expected->user != ::geteuid()) {
                throw impl::given_another_owner(place_, "folder");
            }
            if ((expected->mode & (S_IRWXG | S_IRWXO)) != 0) {
                throw std::runtime_error("other users may rename entries in the folder " + place_.folder_text +
                                         ", whose file system keeps no modes: the new folder beside it cannot be "
                                         "made private");
            }
        }
        registered_.emplace(place_, impl::import_marker, "folder",
                            [folder](const std::string& name) { return ::mkdirat(folder, name.c_str(), 0700) == 0; });
        try {
            hidden_ = impl::checked(::openat(folder, registered_->name().c_str(), impl::as_folder));
            // Not a folder of the user's swapped in, so nobody else may change what it holds: the user's alone, empty.
            bool empty = true;
            impl::for_each_name(hidden_.get(), [&empty](const char*) { empty = false; });
            const impl::access_rights made = impl::access_rights::of(hidden_.get());
            // Where nobody else may rename entries there it is the folder made, whatever owner it shows.
            if (!expected && made.user != ::geteuid()) {
                throw impl::given_another_owner(place_, "folder");
            }
            if (!empty || made.user != ::geteuid() || (expected && made != *expected)) {
                registered_->forget();
                throw std::runtime_error("the new folder beside it was replaced");
            }
            registered_->opened(hidden_.get());
            mark_ = impl::locked_mark(hidden_.get(), impl::mark_of(registered_->name()));
        } catch (const std::system_error& e) {
            // Another import's clean-up removes an empty hidden folder, as a run killed before its mark leaves.
            impl::fail_if(e.code() != std::errc::no_such_file_or_directory, e.code().value());
            throw std::runtime_error("another import removed the new folder beside it before it was marked");
        }
        impl::check(::mkdirat(hidden_.get(), store_name_.c_str(), 0777));
        store_ = impl::checked(::openat(hidden_.get(), store_name_.c_str(), impl::as_folder));
        registered_->opened(hidden_.get(), store_.get());
        // What the store's library makes inherits what it would in an existing DIR: its group, default ACL.
        if (place_.found) {
            if (::fchown(store_.get(), static_cast<uid_t>(-1), folder_rights_->group) == 0) {
                impl::check(::fchmod(store_.get(), 0700 | (folder_rights_->mode & S_ISGID)));
            }
            folder_rights_->give_default_to(store_.get());
        }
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
        impl::guarded(step, [this](const std::string& reason) { return failure(reason); });
    }

    std::string directory_;
    std::string store_name_;
    impl::place place_;
    impl::unique_descriptor hidden_;
    impl::unique_descriptor store_;
    std::optional<impl::access_rights> folder_rights_;
    // After the folders, so that it goes first, while they are still open.
    std::optional<impl::registered_entry> registered_;
    // Last, so that it is closed before the hidden folder is removed: a file system that keeps an open
    // file's removed name for it (FUSE's hidden files) would keep the folder too.
    impl::unique_descriptor mark_;
};

} // namespace kestrum_programs
