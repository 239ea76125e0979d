#pragma once

// Mode, owner, group and ACLs of an entry, read from and given to open descriptors, never paths: the ACLs
// as the system keeps them (extended attributes), copied exactly, for a write-only file too, without /proc
// (but an O_PATH descriptor's, read through its /proc link).

#include <cerrno>
#include <optional>
#include <string>

#include <sys/stat.h>
#include <linux/limits.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "output_place.h"

namespace kestrum_programs::impl {

struct access_rights {
    // The ACLs of an O_PATH descriptor, a folder opened only to make entries in, are read through /proc.
    static access_rights of(int descriptor) {
        const struct stat status = status_of(descriptor);
        return {status.st_mode & 07777, status.st_uid, status.st_gid, read_acl(descriptor, access_name),
                S_ISDIR(status.st_mode) ? read_acl(descriptor, default_name) : std::nullopt};
    }

    // The owner and group where the process may give them, then the mode (a change of owner may
    // narrow it), then the ACLs, removing those the rights do not have (a file has no default ACL).
    void give_to(int descriptor) const {
        const bool given = ::fchown(descriptor, user, group) == 0 ||
                           (forbidden(errno) &&
                            (::fchown(descriptor, static_cast<uid_t>(-1), group) == 0 || forbidden(errno)));
        fail_if(!given, errno);
        check(::fchmod(descriptor, mode));
        give_acl(descriptor, access_name, access_acl);
        give_default_to(descriptor);
    }

    void give_default_to(int descriptor) const { give_acl(descriptor, default_name, default_acl); }
    bool operator==(const access_rights&) const = default;

    mode_t mode = 0;
    uid_t user = 0;
    gid_t group = 0;
    std::optional<std::string> access_acl;
    std::optional<std::string> default_acl;

private:
    static constexpr const char* access_name = "system.posix_acl_access";
    static constexpr const char* default_name = "system.posix_acl_default";

    // XATTR_SIZE_MAX: no extended attribute is larger.
    static std::optional<std::string> read_acl(int descriptor, const char* name) {
        std::string acl(XATTR_SIZE_MAX, '\0');
        ssize_t size = ::fgetxattr(descriptor, name, acl.data(), acl.size());
        if (size < 0 && errno == EBADF) {
            size = ::getxattr(descriptor_path(descriptor).c_str(), name, acl.data(), acl.size());
        }
        if (size < 0 && (errno == ENODATA || errno == ENOTSUP)) {
            return std::nullopt;
        }
        fail_if(size < 0, errno);
        acl.resize(static_cast<std::size_t>(size));
        return acl;
    }

    static void give_acl(int descriptor, const char* name, const std::optional<std::string>& acl) {
        if (acl) {
            check(::fsetxattr(descriptor, name, acl->data(), acl->size(), 0));
        } else if (::fremovexattr(descriptor, name) != 0) {
            fail_if(errno != ENODATA && errno != ENOTSUP, errno);
        }
    }

    // EINVAL: an owner a user namespace cannot name.
    static bool forbidden(int error) { return error == EPERM || error == EINVAL; }
};

// Where the file system gives new entries another owner (a FUSE mount its mounter), none made is private.
inline std::runtime_error given_another_owner(const place& at, const std::string& entry) {
    return std::runtime_error("the file system of the folder " + at.folder_text +
                              " gives new entries another owner: the new " + entry + " beside it cannot be made private");
}

} // namespace kestrum_programs::impl
