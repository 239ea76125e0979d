// The access rights an output takes: those of the entry it replaces (mode, owner and group, access
// and default ACLs), or those the system gives an entry made directly in the folder. Tests running
// as root pass every permission check, so rights are compared as the mode, owner, group and ACL
// texts of the entries, never as what a user may do with them.

#include "access_rights.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrum::test::temp_directory;
using kestrum_examples::impl::access_rights;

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

// Every right of `path`, as one text to compare.
std::string rights_of(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return "missing";
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    std::string rights = std::string("mode ") + mode + " owner " + std::to_string(status.st_uid) + ":" +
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

class open_folder {
public:
    explicit open_folder(const fs::path& path) : descriptor_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~open_folder() { ::close(descriptor_); }
    open_folder(const open_folder&) = delete;
    open_folder& operator=(const open_folder&) = delete;
    int get() const { return descriptor_; }

private:
    int descriptor_;
};

class access_rights_test : public ::testing::Test {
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
    // The entry's access and default ACLs, and the default ACL of its folder, which the private
    // entry made to replace it inherits; null for none.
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

TEST_F(access_rights_test, what_replaces_an_entry_gets_exactly_its_rights) {
    for (const replaced_case& c : replaced_cases) {
        SCOPED_TRACE(c.name);
        const fs::path parent = new_folder(c.name, c.folder_default);
        const fs::path old = parent / "old";
        make(old, c.is_folder, 0600);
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
        const open_folder opened(parent);
        access_rights::of(opened.get(), "old").give_to(opened.get(), ".made");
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

TEST_F(access_rights_test, a_new_entry_gets_what_the_system_gives_one_made_directly) {
    int count = 0;
    for (const char* inherited : inherited_acls) {
        for (const bool setgid : {false, true}) {
            for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
                for (const bool is_folder : {false, true}) {
                    SCOPED_TRACE(std::string(inherited != nullptr ? inherited : "no default ACL") +
                                 (setgid ? ", setgid" : "") + ", umask " + std::to_string(mask) +
                                 (is_folder ? ", folder" : ", file"));
                    const fs::path parent = new_folder("new" + std::to_string(count++), inherited);
                    if (setgid) {
                        if (privileged()) {
                            ASSERT_EQ(::chown(parent.c_str(), static_cast<uid_t>(-1), other_group), 0);
                        }
                        ASSERT_EQ(::chmod(parent.c_str(), 02775), 0);
                    }
                    const open_folder opened(parent);
                    const mode_t before = ::umask(mask);
                    make(parent / "direct", is_folder, is_folder ? 0777 : 0666);
                    make(parent / ".made", is_folder, is_folder ? 0700 : 0600);
                    const access_rights rights = access_rights::for_new(opened.get(), is_folder);
                    ::umask(before);
                    rights.give_to(opened.get(), ".made");
                    EXPECT_EQ(rights_of(parent / ".made"), rights_of(parent / "direct"));
                }
            }
        }
    }
}

TEST_F(access_rights_test, the_umask_is_read_as_it_is) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
        const mode_t before = ::umask(mask);
        const mode_t read = kestrum_examples::impl::process_umask();
        const mode_t after = ::umask(before);
        EXPECT_EQ(read, mask);
        EXPECT_EQ(after, mask);
    }
}

TEST_F(access_rights_test, a_missing_entry_is_the_system_s_refusal) {
    const open_folder opened(folder_.path());
    const access_rights rights = access_rights::for_new(opened.get(), false);
    for (const auto& step : std::vector<std::function<void()>>{
             [&] { access_rights::of(opened.get(), "missing"); }, [&] { rights.give_to(opened.get(), "missing"); }}) {
        try {
            step();
            ADD_FAILURE() << "no refusal";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
        }
    }
}

} // namespace
