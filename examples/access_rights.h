#pragma once

// The access rights of a file or folder: its mode, owner and group, its access ACL and, for a
// folder, the default ACL that what is made inside it inherits. What replaces an entry is given
// that entry's rights; a new entry the rights the system would have given it had it been made in
// its place directly, where a default ACL on the folder, not the umask, decides them.
//
// Entries are named relative to an open folder. Their ACLs are read and written through the path
// of a descriptor that opens the entry itself, not its content (/proc/self/fd/N of an O_PATH
// descriptor), so that the ACL of a file the process may not read, a write-only output, is copied
// too, and a name swapped in between the calls cannot mix the rights of two entries.

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "real_place.h"

namespace kestrum_examples::impl {

// The umask the program started with. Reading the umask through the system call means setting it,
// which would change the mask of every thread for that moment; done here, before main, no other
// thread is there yet to make a file.
inline const mode_t umask_at_start = [] {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}();

// The process's umask, read without changing it; where the system does not show it, the one the
// program started with.
inline mode_t process_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Umask:", 0) == 0) {
            return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    return umask_at_start;
}

struct acl_deleter {
    void operator()(acl_t acl) const { ::acl_free(acl); }
};
using acl_pointer = std::unique_ptr<std::remove_pointer_t<acl_t>, acl_deleter>;

// An entry of an open folder, opened as an entry (no symbolic link followed), for its status and,
// through its path in /proc, its ACLs.
class opened_entry {
public:
    opened_entry(int folder, const std::string& name)
        : descriptor_(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) {
        if (descriptor_ < 0) {
            throw_system_error(errno);
        }
        path_ = "/proc/self/fd/" + std::to_string(descriptor_);
    }
    ~opened_entry() { ::close(descriptor_); }
    opened_entry(const opened_entry&) = delete;
    opened_entry& operator=(const opened_entry&) = delete;

    struct stat status() const {
        struct stat status {};
        check(::fstat(descriptor_, &status));
        return status;
    }

    const std::string& path() const { return path_; }

private:
    int descriptor_;
    std::string path_;
};

// The ACL of `type` at `path` when it says more than a mode can: an access ACL beyond the owner's,
// group's and others' permissions, or any default ACL. None on a file system that keeps no ACLs.
inline acl_pointer read_acl(const std::string& path, acl_type_t type) {
    acl_pointer acl(::acl_get_file(path.c_str(), type));
    if (!acl) {
        if (errno == ENOTSUP) {
            return {};
        }
        throw_system_error(errno);
    }
    const bool beyond_mode =
        type == ACL_TYPE_ACCESS ? ::acl_equiv_mode(acl.get(), nullptr) != 0 : ::acl_entries(acl.get()) > 0;
    return beyond_mode ? std::move(acl) : acl_pointer();
}

// Each permission of an ACL entry and its bit among the three of a mode's owner, group or others.
inline constexpr std::pair<acl_perm_t, mode_t> permission_bits[] = {{ACL_READ, 4}, {ACL_WRITE, 2}, {ACL_EXECUTE, 1}};

// The permissions of an ACL entry, as the three bits of a mode.
inline mode_t permissions_of(acl_entry_t entry) {
    acl_permset_t permissions = nullptr;
    check(::acl_get_permset(entry, &permissions));
    mode_t bits = 0;
    for (const auto& [permission, bit] : permission_bits) {
        if (::acl_get_perm(permissions, permission) == 1) {
            bits |= bit;
        }
    }
    return bits;
}

// Takes from an ACL entry the permissions that the three bits `kept` do not grant; returns those it keeps.
inline mode_t narrow_entry(acl_entry_t entry, mode_t kept) {
    acl_permset_t permissions = nullptr;
    check(::acl_get_permset(entry, &permissions));
    for (const auto& [permission, bit] : permission_bits) {
        if ((kept & bit) == 0) {
            check(::acl_delete_perm(permissions, permission));
        }
    }
    check(::acl_set_permset(entry, permissions));
    return permissions_of(entry);
}

// Narrows the ACL a new entry inherits to the permissions `requested` of its making, as the system
// does: the owner's and others' entries and the mask (the owning group's entry where there is no
// mask) keep only what the request grants, and the mode only what they keep. Named users and
// groups stay as inherited, limited by the mask. Returns the mode's permissions, and whether the
// ACL says more than they do.
inline std::pair<mode_t, bool> narrow_inherited(acl_t acl, mode_t requested) {
    mode_t mode = requested & 0777;
    bool beyond_mode = false;
    acl_entry_t group = nullptr;
    acl_entry_t mask = nullptr;
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; ::acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        check(::acl_get_tag_type(entry, &tag));
        switch (tag) {
        case ACL_USER_OBJ:
            mode = (mode & ~S_IRWXU) | (narrow_entry(entry, (mode >> 6) & 7) << 6);
            break;
        case ACL_OTHER:
            mode = (mode & ~S_IRWXO) | narrow_entry(entry, mode & 7);
            break;
        case ACL_GROUP_OBJ:
            group = entry;
            break;
        case ACL_MASK:
            mask = entry;
            beyond_mode = true;
            break;
        default:
            beyond_mode = true;
            break;
        }
    }
    acl_entry_t groups_limit = mask != nullptr ? mask : group;
    if (groups_limit == nullptr) {
        throw_system_error(EINVAL);
    }
    mode = (mode & ~S_IRWXG) | (narrow_entry(groups_limit, (mode >> 3) & 7) << 3);
    return {mode, beyond_mode};
}

class access_rights {
public:
    // The rights of the existing entry `name` in the open folder `folder` (a final symbolic link
    // not followed): its mode, owner, group, access ACL and, for a folder, its default ACL.
    static access_rights of(int folder, const std::string& name) {
        const opened_entry entry(folder, name);
        const struct stat status = entry.status();
        access_rights rights;
        rights.mode_ = status.st_mode & 07777;
        rights.owner_ = owner{status.st_uid, status.st_gid};
        if (!S_ISLNK(status.st_mode)) {
            rights.access_ = read_acl(entry.path(), ACL_TYPE_ACCESS);
            if (S_ISDIR(status.st_mode)) {
                rights.default_ = read_acl(entry.path(), ACL_TYPE_DEFAULT);
            }
        }
        return rights;
    }

    // The rights a new file (or folder) made directly in the open folder `folder`, as open(...,
    // 0666) (or mkdir(..., 0777)) makes it, would get: under a default ACL of the folder, that ACL
    // narrowed to the request (and, for a folder, that ACL as its default ACL too), whatever the
    // umask; without one, the request less the umask. A folder made in a folder that hands its group
    // down hands it down too. The owner and group are those the made entry has.
    static access_rights for_new(int folder, bool is_folder) {
        const opened_entry parent(folder, ".");
        const mode_t requested = is_folder ? 0777 : 0666;
        access_rights rights;
        acl_pointer inherited = read_acl(parent.path(), ACL_TYPE_DEFAULT);
        if (inherited) {
            acl_pointer access(::acl_dup(inherited.get()));
            if (!access) {
                throw_system_error(errno);
            }
            const auto [mode, beyond_mode] = narrow_inherited(access.get(), requested);
            rights.mode_ = mode;
            if (beyond_mode) {
                rights.access_ = std::move(access);
            }
            if (is_folder) {
                rights.default_ = std::move(inherited);
            }
        } else {
            rights.mode_ = requested & ~process_umask();
        }
        if (is_folder && (parent.status().st_mode & S_ISGID) != 0) {
            rights.mode_ |= S_ISGID;
        }
        return rights;
    }

    // Gives these rights to the entry `name` in the open folder `folder`, one this process made,
    // private and no symbolic link: the owner and group where the process may give them (a group it
    // belongs to, any owner when privileged), then the mode, which a change of owner may have
    // narrowed, then the ACLs, removing those the entry has and the rights do not. The ACLs' own
    // owner, group and other permissions are the mode's, so setting them leaves the mode as given.
    void give_to(int folder, const std::string& name) const {
        if (owner_ &&
            ::fchownat(folder, name.c_str(), owner_->user, owner_->group, AT_SYMLINK_NOFOLLOW) != 0 &&
            (!forbidden(errno) ||
             (::fchownat(folder, name.c_str(), static_cast<uid_t>(-1), owner_->group, AT_SYMLINK_NOFOLLOW) != 0 &&
              !forbidden(errno)))) {
            throw_system_error(errno);
        }
        check(::fchmodat(folder, name.c_str(), mode_, 0));
        const opened_entry entry(folder, name);
        if (access_) {
            check(::acl_set_file(entry.path().c_str(), ACL_TYPE_ACCESS, access_.get()));
        } else {
            // An ACL that says only what the mode says takes away any ACL beyond it.
            const acl_pointer mode_only(::acl_from_mode(mode_));
            if (!mode_only) {
                throw_system_error(errno);
            }
            removed(::acl_set_file(entry.path().c_str(), ACL_TYPE_ACCESS, mode_only.get()));
        }
        give_default(entry);
    }

    // Gives only the default ACL of these rights to the folder `name` in the open `folder`, so that
    // what is made inside it while it is still hidden inherits what it would inherit in its place.
    void give_default_to(int folder, const std::string& name) const {
        give_default(opened_entry(folder, name));
    }

private:
    access_rights() = default;

    // The default ACL of these rights, or none, to a folder; a file has none.
    void give_default(const opened_entry& entry) const {
        if (default_) {
            check(::acl_set_file(entry.path().c_str(), ACL_TYPE_DEFAULT, default_.get()));
        } else if (S_ISDIR(entry.status().st_mode)) {
            removed(::acl_delete_def_file(entry.path().c_str()));
        }
    }

    // A file system that keeps no ACLs has none to remove.
    static void removed(int result) {
        if (result != 0 && errno != ENOTSUP) {
            throw_system_error(errno);
        }
    }

    // An owner or group the process may not give (or, in a user namespace, cannot name).
    static bool forbidden(int error) { return error == EPERM || error == EINVAL; }

    struct owner {
        uid_t user;
        gid_t group;
    };

    mode_t mode_ = 0;
    // None for a new entry, which keeps those it was made with.
    std::optional<owner> owner_;
    // None where the mode says all.
    acl_pointer access_;
    acl_pointer default_;
};

} // namespace kestrum_examples::impl
