// The access rights an output takes: those of the entry it replaces (mode, owner and group, access
// and default ACLs), or those the system gives an entry made directly in the folder, read from one
// it makes there. Tests running as root pass every permission check, so rights are compared as the
// mode, owner, group and ACL texts of the entries, never as what a user may do with them.

#include "access_rights.h"
#include "output_file.h"
#include "support/directory_listing.h"
#include "support/in_child.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrum::test::temp_directory;
using kestrum_programs::impl::access_rights;

// Owners and groups that need not exist: a privileged test gives them to its entries.
constexpr uid_t other_user = 54321;
constexpr gid_t other_group = 65432;

bool privileged() { return ::geteuid() == 0; }

// The ACL of `type` at `path` as text, its users and groups by number ("" for no default ACL).
std::string acl_text(const fs::path& path, acl_type_t type) {
    const acl_t acl = ::acl_get_file(path.c_str(), type);
    if (acl == nullptr) {
        return "unreadable: " + std::error_code(errno, std::generic_category()).message();
    }
    char* text = ::acl_to_any_text(acl, nullptr, ',', TEXT_NUMERIC_IDS);
    std::string result = text != nullptr ? text : "untextable";
    ::acl_free(text);
    ::acl_free(acl);
    return result;
}

std::string octal(mode_t bits) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(bits));
    return text;
}

// Every right of `path`, as one text to compare.
std::string rights_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return "missing";
    }
    std::string rights = "mode " + octal(status.st_mode & 07777) + " owner " + std::to_string(status.st_uid) + ":" +
                         std::to_string(status.st_gid) + " access " + acl_text(path, ACL_TYPE_ACCESS);
    if (S_ISDIR(status.st_mode)) {
        rights += " default " + acl_text(path, ACL_TYPE_DEFAULT);
    }
    return rights;
}

void set_acl(const fs::path& path, acl_type_t type, const char* text) {
    const acl_t acl = ::acl_from_text(text);
    ASSERT_NE(acl, nullptr) << text;
    const int set = ::acl_set_file(path.c_str(), type, acl);
    const int error = errno;
    ::acl_free(acl);
    ASSERT_EQ(set, 0) << text << ": " << std::error_code(error, std::generic_category()).message();
}

// Makes a file as open(..., O_CREAT, mode) makes it, or a folder as mkdir(..., mode).
void make(const fs::path& path, bool is_folder, mode_t mode) {
    if (is_folder) {
        ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        return;
    }
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(descriptor, 0) << path;
    ::close(descriptor);
}

// An entry opened as the programs open what they read rights from and give them to: a file for
// writing, a folder for reading.
class open_entry {
public:
    explicit open_entry(const fs::path& path)
        : descriptor_(::open(path.c_str(), (fs::is_directory(path) ? O_RDONLY : O_WRONLY) | O_NOFOLLOW | O_CLOEXEC)) {
        EXPECT_GE(descriptor_, 0) << path;
    }
    ~open_entry() { ::close(descriptor_); }
    open_entry(const open_entry&) = delete;
    open_entry& operator=(const open_entry&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

// Writes a new output file at `path` as the programs do.
void write_new(const fs::path& path) {
    kestrum_programs::output_file output(path.string());
    output.write_stream([](std::ostream& stream) { stream << "new\n"; });
    output.commit();
}

class access_rights_with_acls : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path probe = folder_.write("probe");
        const acl_t acl = ::acl_from_text("u::rw-,u:12345:r--,g::---,m::r--,o::---");
        const int set = ::acl_set_file(probe.c_str(), ACL_TYPE_ACCESS, acl);
        const int error = errno;
        ::acl_free(acl);
        if (set != 0 && error == ENOTSUP) {
            GTEST_SKIP() << "the file system of " << folder_.path() << " keeps no ACLs";
        }
        ASSERT_EQ(set, 0) << std::error_code(error, std::generic_category()).message();
    }

    // A new folder of the test's own, with `inherited` as its default ACL unless it is null.
    fs::path new_folder(const std::string& name, const char* inherited) {
        const fs::path path = folder_.path() / name;
        fs::create_directory(path);
        if (inherited != nullptr) {
            set_acl(path, ACL_TYPE_DEFAULT, inherited);
        }
        return path;
    }

    temp_directory folder_;
};

struct replaced_case {
    const char* name;
    bool is_folder;
    mode_t mode;
    // The entry's access and default ACLs, and the default ACL its folder was given after the
    // entry was made, which the private entry made to replace it inherits; null for none.
    const char* access;
    const char* default_acl;
    const char* folder_default;
};

const char* const folder_granting_a_user = "u::rwx,u:12345:rwx,g::r-x,m::rwx,o::---";

const std::vector<replaced_case> replaced_cases = {
    {"file shared with a named user", false, 0644, "u::rw-,u:12345:rw-,g::r--,m::rw-,o::r--", nullptr, nullptr},
    {"file denying a user that its folder grants", false, 0640, "u::rw-,u:12345:---,g::r--,m::r--,o::---", nullptr,
     folder_granting_a_user},
    {"file without an ACL in a folder with a default ACL", false, 0644, nullptr, nullptr,
     "u::rw-,g::rw-,g:23456:rw-,m::rw-,o::r--"},
    {"write-only file", false, 0200, "u::-w-,g::---,g:23456:-w-,m::-w-,o::---", nullptr, nullptr},
    {"setuid program", false, 04755, nullptr, nullptr, nullptr},
    {"setgid folder with access and default ACLs", true, 02750, "u::rwx,u:12345:r-x,g::r-x,m::r-x,o::---",
     "u::rwx,g::r-x,g:23456:rwx,m::rwx,o::---", nullptr},
    {"folder without ACLs in a folder with a default ACL", true, 0755, nullptr, nullptr, folder_granting_a_user},
    {"sticky folder with only a default ACL", true, 01777, nullptr, "u::rwx,g::rwx,o::r-x", folder_granting_a_user},
};

TEST_F(access_rights_with_acls, what_replaces_an_entry_gets_exactly_its_rights) {
    for (const replaced_case& c : replaced_cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = new_folder(c.name, nullptr);
        const fs::path old = parent / "old";
        make(old, c.is_folder, 0600);
        if (c.folder_default != nullptr) {
            set_acl(parent, ACL_TYPE_DEFAULT, c.folder_default);
        }
        if (privileged()) {
            ASSERT_EQ(::chown(old.c_str(), other_user, other_group), 0);
        }
        ASSERT_EQ(::chmod(old.c_str(), c.mode), 0);
        if (c.access != nullptr) {
            set_acl(old, ACL_TYPE_ACCESS, c.access);
        }
        if (c.default_acl != nullptr) {
            set_acl(old, ACL_TYPE_DEFAULT, c.default_acl);
        }
        make(parent / ".made", c.is_folder, c.is_folder ? 0700 : 0600);
        access_rights::of(open_entry(old).get()).give_to(open_entry(parent / ".made").get());
        EXPECT_EQ(rights_of(parent / ".made"), rights_of(old));
    }
}

// Default ACLs of the folder a new entry is made in: none, one that says no more than a mode, and
// ones with named users and groups whose masks narrow what the request grants.
const std::vector<const char*> inherited_acls = {
    nullptr,
    "u::rwx,g::r-x,o::r-x",
    folder_granting_a_user,
    "u::rw-,g::rwx,g:23456:r--,m::r-x,o::rwx",
    "u::r-x,u:12345:-w-,g::---,m::-wx,o::r--",
};

TEST_F(access_rights_with_acls, a_new_entry_gets_what_the_system_gives_one_made_directly) {
    int count = 0;
    for (const char* inherited : inherited_acls) {
        for (const bool setgid : {false, true}) {
            for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
                for (const bool is_folder : {false, true}) {
                    SCOPED_TRACE(std::string(inherited != nullptr ? inherited : "no default ACL") +
                                 (setgid ? ", setgid" : "") + ", umask " + octal(mask) +
                                 (is_folder ? ", folder" : ", file"));
                    const fs::path parent = new_folder("new" + std::to_string(count++), inherited);
                    if (setgid) {
                        if (privileged()) {
                            ASSERT_EQ(::chown(parent.c_str(), static_cast<uid_t>(-1), other_group), 0);
                        }
                        ASSERT_EQ(::chmod(parent.c_str(), 02775), 0);
                    }
                    const mode_t before = ::umask(mask);
                    make(parent / "direct", is_folder, is_folder ? 0777 : 0666);
                    if (is_folder) {
                        // As a store's folder: made inside a private folder beside its place, which
                        // passes on what the place's folder would.
                        make(parent / ".made", true, 0700);
                        make(parent / ".made" / "store", true, 0777);
                    } else {
                        write_new(parent / "made");
                    }
                    ::umask(before);
                    EXPECT_EQ(rights_of(parent / (is_folder ? ".made/store" : "made")), rights_of(parent / "direct"));
                }
            }
        }
    }
}

// Without a proc file system (a mount namespace, a chroot) rights are still read and given, and
// outputs still made, through descriptors.
TEST(access_rights, rights_are_copied_without_the_proc_file_system) {
    const temp_directory folder;
    const fs::path old = folder.write("old.ifc", "old\n");
    ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
    const std::string said = kestrum::test::in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
            return std::string("no mount of its own");
        }
        try {
            kestrum_programs::output_file output(old.string());
            output.write_stream([](std::ostream& stream) { stream << "new\n"; });
            output.commit();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    });
    if (said == "no mount of its own") {
        GTEST_SKIP() << said;
    }
    EXPECT_EQ(said, "");
    EXPECT_EQ(rights_of(old).substr(0, 9), "mode 0640");
    EXPECT_EQ(kestrum::test::listing(folder.path()), (std::map<std::string, std::string>{{"old.ifc", "new\n"}}));
}

// A file system that keeps no ACLs (a ramfs of the test's own) still takes the mode, owner and group.
TEST(access_rights, without_acls_the_mode_owner_and_group_are_given) {
    const temp_directory folder;
    const fs::path mount = folder.path() / "mount";
    fs::create_directory(mount);
    const std::string said = kestrum::test::in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", mount.c_str(), "ramfs", 0, nullptr) != 0) {
            return std::string("no mount of its own");
        }
        std::string mismatches;
        for (const bool is_folder : {false, true}) {
            const fs::path old = mount / (is_folder ? "old folder" : "old file");
            make(old, is_folder, 0600);
            if (privileged() && ::chown(old.c_str(), other_user, other_group) != 0) {
                return std::string("no chown");
            }
            static_cast<void>(::chmod(old.c_str(), is_folder ? 02750 : 04750));
            make(mount / ".made", is_folder, is_folder ? 0700 : 0600);
            try {
                access_rights::of(open_entry(old).get()).give_to(open_entry(mount / ".made").get());
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            if (rights_of(mount / ".made") != rights_of(old)) {
                mismatches += rights_of(mount / ".made") + " instead of " + rights_of(old) + "\n";
            }
            fs::remove(mount / ".made");
        }
        return mismatches;
    });
    if (said == "no mount of its own") {
        GTEST_SKIP() << "no mount namespace of the test's own";
    }
    EXPECT_EQ(said, "");
}

} // namespace
