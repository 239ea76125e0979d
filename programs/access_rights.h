#pragma once

// The access rights of a file or folder: its mode, owner and group, its access ACL and, for a
// folder, the default ACL that what is made inside it inherits. They are read from and given to
// open descriptors, never paths: the ACLs as the system keeps them (the extended attributes
// system.posix_acl_access and system.posix_acl_default), so that they are copied exactly, for a
// write-only file too, and also where no proc file system is mounted. The rights a new entry gets
// are not worked out here: they are read from an entry the system made in the place (see
// output_file.h, and the probes below).

#include <cerrno>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output_place.h"

namespace kestrum_programs::impl {

class access_rights {
public:
    // The rights of the open entry `descriptor` (no O_PATH descriptor: the ACLs are read through it).
    static access_rights of(int descriptor) {
        const struct stat status = status_of(descriptor);
        access_rights rights;
        rights.mode_ = status.st_mode & 07777;
        rights.owner_ = owner{status.st_uid, status.st_gid};
        rights.access_ = read_acl(descriptor, access_name);
        if (S_ISDIR(status.st_mode)) {
            rights.default_ = read_acl(descriptor, default_name);
        }
        return rights;
    }

    // The rights the system gives a file made in the open `folder` as open(..., O_CREAT, mode) makes
    // it there (umask, default ACL, group of a setgid folder), read from one it makes and forgets.
    static access_rights of_new_file(int folder, mode_t mode) {
        unique_descriptor made(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
        if (!made && (errno == EOPNOTSUPP || errno == EISDIR)) {
            made = checked(::openat(folder, probe, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
            ::unlinkat(folder, probe, 0);
        }
        return of(checked(made.release()).get());
    }

    // The rights the system gives a folder made in the open `folder` as mkdir(..., 0777) makes it
    // there, read from one it makes and removes.
    static access_rights of_new_folder(int folder) {
        check(::mkdirat(folder, probe, 0777));
        const unique_descriptor made(::openat(folder, probe, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int error = errno;
        ::unlinkat(folder, probe, AT_REMOVEDIR);
        if (!made) {
            throw_system_error(error);
        }
        return of(made.get());
    }

    // These rights with the owner and group that the entry they are given to has.
    access_rights without_owner() const {
        access_rights rights = *this;
        rights.owner_.reset();
        return rights;
    }

    // These rights with the owner and group of `other`.
    access_rights owned_as(const access_rights& other) const {
        access_rights rights = *this;
        rights.owner_ = other.owner_;
        return rights;
    }

    // Gives these rights to the open entry `descriptor`, one this process made: the owner and group
    // where the process may give them (a group it belongs to, any owner when privileged), then the
    // mode, which a change of owner may have narrowed, then the ACLs, removing those the entry has
    // and the rights do not. An access ACL's owner, group and other entries are the mode's, so
    // setting it leaves the mode as given.
    void give_to(int descriptor) const {
        if (owner_ && ::fchown(descriptor, owner_->user, owner_->group) != 0 &&
            (!forbidden(errno) ||
             (::fchown(descriptor, static_cast<uid_t>(-1), owner_->group) != 0 && !forbidden(errno)))) {
            throw_system_error(errno);
        }
        check(::fchmod(descriptor, mode_));
        give_acl(descriptor, access_name, access_);
        if (S_ISDIR(status_of(descriptor).st_mode)) {
            give_default_to(descriptor);
        }
    }

    // Gives only the default ACL of these rights to the open folder `descriptor`, so that what is
    // made inside it from then on inherits what it would inherit in the folder these rights are of.
    void give_default_to(int descriptor) const { give_acl(descriptor, default_name, default_); }

    mode_t mode() const { return mode_; }
    std::optional<gid_t> group() const { return owner_ ? std::optional(owner_->group) : std::nullopt; }

private:
    static constexpr const char* access_name = "system.posix_acl_access";
    static constexpr const char* default_name = "system.posix_acl_default";
    static constexpr const char* probe = ".kestrum-probe";

    access_rights() = default;

    // The ACL `name` of the open entry, as the system keeps it; none where it has none or its file
    // system keeps no ACLs.
    static std::optional<std::string> read_acl(int descriptor, const char* name) {
        for (;;) {
            const ssize_t size = ::fgetxattr(descriptor, name, nullptr, 0);
            if (size < 0) {
                if (errno == ENODATA || errno == ENOTSUP) {
                    return std::nullopt;
                }
                throw_system_error(errno);
            }
            std::string acl(static_cast<std::size_t>(size), '\0');
            const ssize_t read = ::fgetxattr(descriptor, name, acl.data(), acl.size());
            if (read >= 0) {
                acl.resize(static_cast<std::size_t>(read));
                return acl;
            }
            if (errno != ERANGE) {
                throw_system_error(errno);
            }
        }
    }

    // Sets the ACL `name`, or removes it where the rights have none (a file system that keeps no
    // ACLs has none to remove).
    static void give_acl(int descriptor, const char* name, const std::optional<std::string>& acl) {
        if (acl) {
            check(::fsetxattr(descriptor, name, acl->data(), acl->size(), 0));
        } else if (::fremovexattr(descriptor, name) != 0 && errno != ENODATA && errno != ENOTSUP) {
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
    // None where the entry keeps the owner and group it was made with.
    std::optional<owner> owner_;
    // None where the mode says all.
    std::optional<std::string> access_;
    std::optional<std::string> default_;
};

} // namespace kestrum_programs::impl
