// Where the programs put their outputs: each kind of OUT (a table of cases) is written through an
// output file, and must end up written in place, replaced by a rename, or refused with the system's
// reason, leaving nothing hidden behind. New store folders are placed the same way.

#include "output_file.h"
#include "signal_cleanup.h"
#include "store_folder.h"
#include "support/directory_listing.h"
#include "support/in_child.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;
using kestrum::test::temp_directory;

std::string text_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct stat status_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// Every hidden entry (a name starting with '.') anywhere under `root`.
std::vector<std::string> hidden_entries(const fs::path& root) {
    std::vector<std::string> hidden;
    for (const auto& [name, bytes] : kestrum::test::listing(root)) {
        if (fs::path(name).filename().string().front() == '.') {
            hidden.push_back(name);
        }
    }
    return hidden;
}

// The permissions of every hidden entry beside `place` while it is written: none, for an output
// made nameless.
std::vector<mode_t> hidden_modes_beside(const fs::path& place) {
    std::vector<mode_t> modes;
    for (const auto& entry : fs::directory_iterator(place.parent_path())) {
        if (entry.path().filename().string().rfind("." + place.filename().string().substr(0, 200), 0) == 0) {
            modes.push_back(status_of(entry.path()).st_mode & 07777);
        }
    }
    return modes;
}

mode_t umask_of_process() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

using kestrum::test::in_child;

// The user the cases of an ordinary user run as: nobody for a privileged process, which may
// write anywhere, else the process's own.
uid_t ordinary_user() {
    const passwd* nobody = ::getpwnam("nobody");
    return ::geteuid() == 0 && nobody != nullptr ? nobody->pw_uid : ::geteuid();
}

// Runs `step` in a child process as the ordinary user; what it returned, or why it could not run.
std::string as_ordinary_user(const std::function<std::string()>& step) {
    return in_child([&] {
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
                return std::string("cannot become nobody");
            }
        }
        return step();
    });
}

// Writes `text` as the whole output OUT; the failure's text, or nothing.
std::string write_whole(const std::string& out, const std::string& text,
                        const std::function<void()>& while_writing = [] {}) {
    try {
        kestrum_programs::output_file output(out);
        output.write_stream([&](std::ostream& stream) {
            while_writing();
            stream << text;
        });
        output.commit();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

struct output_case {
    const char* name;
    // Prepares the case in `folder` and returns OUT.
    std::function<std::string(const fs::path& folder)> prepare;
    // The real file that must hold the written text, replaced by a rename (a new file), or none.
    std::string replaced;
    // The failure expected instead, after "Cannot write <OUT>: ", or none.
    std::string failure;
};

// Longer than a hidden name could be if it kept the whole name.
const std::string long_name = std::string(250, 'n') + ".ifc";

const std::vector<output_case> output_cases = {
    {"regular file",
     [](const fs::path& folder) {
         std::ofstream(folder / "old.ifc") << "old\n";
         fs::permissions(folder / "old.ifc", fs::perms(0640));
         return (folder / "old.ifc").string();
     },
     "old.ifc", ""},
    {"new file", [](const fs::path& folder) { return (folder / "new.ifc").string(); }, "new.ifc", ""},
    {"symbolic link to a file",
     [](const fs::path& folder) {
         fs::create_directory(folder / "target");
         std::ofstream(folder / "target/linked.ifc") << "old\n";
         fs::create_symlink("target/linked.ifc", folder / "link.ifc");
         return (folder / "link.ifc").string();
     },
     "target/linked.ifc", ""},
    {"link through a linked folder with ..",
     [](const fs::path& folder) {
         fs::create_directories(folder / "sym/real/sub");
         fs::create_directory_symlink("real/sub", folder / "sym/alias");
         std::ofstream(folder / "sym/target.ifc") << "precious\n";
         std::ofstream(folder / "sym/real/target.ifc") << "old\n";
         fs::create_symlink("../target.ifc", folder / "sym/real/sub/link");
         return (folder / "sym/alias/link").string();
     },
     "sym/real/target.ifc", ""},
    {"new file after .. in a linked folder",
     [](const fs::path& folder) {
         fs::create_directories(folder / "sym/real/sub");
         fs::create_directory_symlink("real/sub", folder / "sym/alias");
         return (folder / "sym/alias/../x.ifc").string();
     },
     "sym/real/x.ifc", ""},
    {"missing folder", [](const fs::path& folder) { return (folder / "missing/x.ifc").string(); }, "",
     "No such file or directory"},
    {"long name", [](const fs::path& folder) { return (folder / long_name).string(); }, long_name, ""},
    {"folder", [](const fs::path& folder) { return folder.string(); }, "", "Is a directory"},
    // The shell's `>` makes no file for a link whose text ends in "/", be there a file or nothing.
    {"link to nothing ending in /",
     [](const fs::path& folder) {
         fs::create_symlink("nofile/", folder / "link.ifc");
         return (folder / "link.ifc").string();
     },
     "", "Is a directory"},
    {"link to a file ending in /",
     [](const fs::path& folder) {
         std::ofstream(folder / "file.ifc") << "old\n";
         fs::create_symlink("file.ifc/", folder / "link.ifc");
         return (folder / "link.ifc").string();
     },
     "", "Is a directory"},
    {"/dev/full", [](const fs::path&) { return std::string("/dev/full"); }, "", "No space left on device"},
};

TEST(output_place, each_kind_of_out_is_replaced_or_refused) {
    for (const output_case& c : output_cases) {
        SCOPED_TRACE(c.name);
        const temp_directory folder;
        const std::string out = c.prepare(folder.path());
        const auto before = kestrum::test::listing(folder.path());
        std::optional<struct stat> old;
        if (!c.replaced.empty() && fs::exists(folder.path() / c.replaced)) {
            old = status_of(folder.path() / c.replaced);
        }
        std::vector<mode_t> modes_while_written;
        const std::string failure = write_whole(out, "new\n", [&] {
            if (!c.replaced.empty()) {
                modes_while_written = hidden_modes_beside(folder.path() / c.replaced);
            }
        });
        if (!c.failure.empty()) {
            EXPECT_EQ(failure, "Cannot write " + out + ": " + c.failure);
            EXPECT_EQ(kestrum::test::listing(folder.path()), before);
            continue;
        }
        ASSERT_EQ(failure, "");
        const fs::path replaced = folder.path() / c.replaced;
        EXPECT_EQ(text_of(replaced), "new\n");
        EXPECT_EQ(modes_while_written, std::vector<mode_t>{});
        const struct stat now = status_of(replaced);
        EXPECT_EQ(now.st_mode & 07777, old ? old->st_mode & 07777 : 0666 & ~umask_of_process());
        if (old) {
            EXPECT_NE(now.st_ino, old->st_ino) << "written in place, not replaced";
        }
        EXPECT_EQ(hidden_entries(folder.path()), std::vector<std::string>());
        for (const auto& [name, bytes] : before) {
            if (fs::path(name) != fs::path(c.replaced) && !fs::is_symlink(folder.path() / name) &&
                fs::is_regular_file(folder.path() / name)) {
                EXPECT_EQ(text_of(folder.path() / name), bytes) << name << " changed";
            }
        }
    }
}

TEST(output_place, a_link_keeps_leading_to_the_replaced_file) {
    const temp_directory folder;
    const std::string out = output_cases[2].prepare(folder.path());
    ASSERT_EQ(write_whole(out, "new\n"), "");
    EXPECT_TRUE(fs::is_symlink(out));
    EXPECT_EQ(text_of(out), "new\n");
}

TEST(output_place, devices_and_pipes_are_written_in_place) {
    ASSERT_EQ(write_whole("/dev/null", "new\n"), "");
    EXPECT_TRUE(fs::is_character_file("/dev/null"));

    const temp_directory folder;
    const fs::path pipe = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_whole(pipe.string(), "new\n"), "");
    char read[16] = {};
    EXPECT_EQ(::read(reader, read, sizeof read), 4);
    ::close(reader);
    EXPECT_EQ(std::string(read), "new\n");
    EXPECT_TRUE(fs::is_fifo(pipe));
}

// A regular file is replaced whatever folder it is in; a name under /dev is no device. Being also
// the input, it is read whole while the output is written.
TEST(output_place, a_regular_file_under_dev_is_replaced) {
    const fs::path shared = "/dev/shm";
    if (!fs::is_directory(shared) || ::access(shared.c_str(), W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/shm";
    }
    const fs::path file = shared / ("kestrum-output-place-" + std::to_string(::getpid()) + ".ifc");
    std::ofstream(file) << "old\n";
    const ino_t old = status_of(file).st_ino;
    std::string read;
    EXPECT_EQ(write_whole(file.string(), "new\n", [&] { read = text_of(file); }), "");
    EXPECT_EQ(read, "old\n");
    EXPECT_EQ(text_of(file), "new\n");
    EXPECT_NE(status_of(file).st_ino, old);
    fs::remove(file);
}

// The output may be the file the writer reads: the reader keeps reading the file as it was.
TEST(output_place, out_equal_to_the_input_is_read_whole) {
    const temp_directory folder;
    const fs::path file = folder.write("model.ifc", "abc");
    std::string read;
    EXPECT_EQ(write_whole(file.string(), "new\n", [&] { read = text_of(file); }), "");
    EXPECT_EQ(read, "abc");
    EXPECT_EQ(text_of(file), "new\n");
}

// Past the file-size limit, the write fails with the system's reason and OUT stays as it was.
TEST(output_place, the_file_size_limit_leaves_out_as_it_was) {
    const temp_directory folder;
    const fs::path file = folder.write("old.ifc", "old\n");
    const std::string said = in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return std::string("no limit");
        }
        return write_whole(file.string(), std::string(100000, 'x'));
    });
    EXPECT_EQ(said, "Cannot write " + file.string() + ": File too large");
    EXPECT_EQ(text_of(file), "old\n");
    EXPECT_EQ(hidden_entries(folder.path()), std::vector<std::string>());
}

TEST(output_place, a_privileged_process_keeps_owner_and_group) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only a privileged process may give a file to another user";
    }
    const temp_directory folder;
    const fs::path file = folder.write("owned.ifc", "old\n");
    ASSERT_EQ(::chown(file.c_str(), 1, 2), 0);
    ASSERT_EQ(::chmod(file.c_str(), 02640), 0);
    EXPECT_EQ(write_whole(file.string(), "new\n"), "");
    const struct stat now = status_of(file);
    EXPECT_EQ(now.st_uid, 1U);
    EXPECT_EQ(now.st_gid, 2U);
    EXPECT_EQ(now.st_mode & 07777, 02640U);
}

// What happens to OUT while the run works: the output replaces what is there at the end, never more
// open than OUT was at the start or than a new file would be.
struct change_case {
    const char* name;
    // Changes OUT in `folder`, made with mode 0600, while the output is written.
    std::function<void(const fs::path& folder)> change;
    mode_t mode;
};

const std::vector<change_case> change_cases = {
    {"OUT removed: a new file", [](const fs::path& folder) { fs::remove(folder / "out.ifc"); }, 0666},
    {"a link swapped in for OUT",
     [](const fs::path& folder) {
         std::ofstream(folder / "open.ifc") << "open\n";
         fs::permissions(folder / "open.ifc", fs::perms(0777));
         fs::create_symlink("open.ifc", folder / "link.tmp");
         fs::rename(folder / "link.tmp", folder / "out.ifc");
     },
     0600},
};

TEST(output_place, what_replaces_out_is_never_more_open_than_it_was) {
    for (const change_case& c : change_cases) {
        SCOPED_TRACE(c.name);
        const temp_directory folder;
        const fs::path out = folder.write("out.ifc", "old\n");
        fs::permissions(out, fs::perms(0600));
        EXPECT_EQ(write_whole(out.string(), "new\n", [&] { c.change(folder.path()); }), "");
        EXPECT_FALSE(fs::is_symlink(out));
        EXPECT_EQ(text_of(out), "new\n");
        EXPECT_EQ(status_of(out).st_mode & 07777, c.mode & ~umask_of_process());
    }
}

// A pipe or device is opened when it is written, and only if it is still what was found.
TEST(output_place, a_pipe_replaced_by_a_file_is_not_written) {
    const temp_directory folder;
    const fs::path pipe = folder.path() / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::string failure;
    try {
        kestrum_programs::output_file output(pipe.string());
        fs::remove(pipe);
        std::ofstream(pipe) << "kept\n";
        output.write_stream([](std::ostream& stream) { stream << "new\n"; });
    } catch (const std::exception& e) {
        failure = e.what();
    }
    EXPECT_EQ(failure, "Cannot write " + pipe.string() + ": it changed during the run");
    EXPECT_EQ(text_of(pipe), "kept\n");
}

TEST(output_place, a_socket_is_refused_before_the_work) {
    const temp_directory folder;
    const fs::path socket = folder.path() / "socket";
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    bool worked = false;
    EXPECT_EQ(write_whole(socket.string(), "new\n", [&] { worked = true; }),
              "Cannot write " + socket.string() + ": No such device or address");
    EXPECT_FALSE(worked);
    ::close(listening);
}

// A write-only OUT of the user that runs the program is replaced: its output is synced through the
// descriptor that writes it.
TEST(output_place, a_write_only_out_is_replaced) {
    const temp_directory folder;
    fs::permissions(folder.path(), fs::perms(0777));
    const fs::path out = folder.write("out.ifc", "old\n");
    ASSERT_EQ(::chown(out.c_str(), ordinary_user(), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(out.c_str(), 0200), 0);
    EXPECT_EQ(as_ordinary_user([&] { return write_whole(out.string(), "new\n"); }), "");
    EXPECT_EQ(text_of(out), "new\n");
    EXPECT_EQ(status_of(out).st_mode & 07777, 0200U);
}

// A link that another user planted in a sticky folder everybody may write is followed only where
// the system's own open() would follow it for this user: the outcome is the shell's.
TEST(output_place, a_planted_link_is_followed_only_where_the_system_would) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only a privileged process may plant a link as another user";
    }
    const temp_directory folder;
    fs::permissions(folder.path(), fs::perms(0755));
    const fs::path sticky = folder.path() / "sticky";
    fs::create_directory(sticky);
    fs::permissions(sticky, fs::perms(01777));
    const fs::path notes = folder.write("notes.txt", "notes\n");
    const fs::path link = sticky / "report.ifc";
    fs::create_symlink(notes, link);
    ASSERT_EQ(::lchown(link.c_str(), ordinary_user(), static_cast<gid_t>(-1)), 0);
    const bool shell_writes = std::system(("sh -c 'printf notes\\\\n > " + link.string() + "' 2>/dev/null").c_str()) == 0;
    const std::string said = write_whole(link.string(), "new\n");
    EXPECT_EQ(said, shell_writes ? "" : "Cannot write " + link.string() + ": Permission denied");
    EXPECT_EQ(text_of(notes), shell_writes ? "new\n" : "notes\n");
    EXPECT_TRUE(fs::is_symlink(link));
}

// A folder: made in a private hidden folder beside the place, then moved there; the failure's
// reason, after "Cannot create a store at <directory>: ", or nothing.
std::string place_folder(const std::string& directory, const std::function<void(const fs::path&)>& while_made = {}) {
    try {
        kestrum_programs::store_folder place(directory);
        place.make(
            [](const std::string& path) {
                std::ofstream(path + "/content") << "made\n";
                return fs::path(path);
            },
            [&](const fs::path& made) {
                if (while_made) {
                    while_made(made);
                }
            },
            [](const std::string&) {});
        place.commit();
    } catch (const std::exception& e) {
        const std::string prefix = "Cannot create a store at " + directory + ": ";
        const std::string said = e.what();
        return said.rfind(prefix, 0) == 0 ? said.substr(prefix.size()) : said;
    }
    return {};
}

TEST(output_place, a_new_folder_is_private_until_it_is_in_place) {
    const temp_directory folder;
    const fs::path store = folder.path() / "store";
    mode_t hidden_mode = 0;
    // The store is made in the hidden folder, which nobody else may enter.
    EXPECT_EQ(
        place_folder(store.string(), [&](const fs::path& made) { hidden_mode = status_of(made / "..").st_mode & 07777; }),
        "");
    EXPECT_EQ(hidden_mode, 0700U);
    EXPECT_EQ(text_of(store / "content"), "made\n");
    EXPECT_EQ(status_of(store).st_mode & 07777, 0777 & ~umask_of_process());
    EXPECT_EQ(hidden_entries(folder.path()), std::vector<std::string>());
}

TEST(output_place, an_empty_folder_replaced_keeps_its_permissions) {
    const temp_directory folder;
    const fs::path store = folder.path() / "store";
    fs::create_directory(store);
    ASSERT_EQ(::chmod(store.c_str(), 02750), 0);
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(store.c_str(), 0, 1), 0);
    }
    const struct stat old = status_of(store);
    EXPECT_EQ(place_folder(store.string()), "");
    const struct stat now = status_of(store);
    EXPECT_EQ(now.st_mode & 07777, 02750U);
    EXPECT_EQ(now.st_gid, old.st_gid);
    EXPECT_EQ(now.st_uid, old.st_uid);
    EXPECT_NE(now.st_ino, old.st_ino);
}

TEST(output_place, a_single_name_is_placed_in_the_current_folder) {
    const temp_directory folder;
    const fs::path before = fs::current_path();
    fs::current_path(folder.path());
    const std::string made = place_folder("store");
    const std::string current = place_folder(".");
    fs::current_path(before);
    EXPECT_EQ(made, "");
    EXPECT_EQ(text_of(folder.path() / "store/content"), "made\n");
    EXPECT_EQ(current, "the directory is not empty");
}

TEST(output_place, folders_that_cannot_be_replaced_are_refused_first) {
    const temp_directory folder;
    const fs::path full = folder.path() / "full";
    folder.write("full/kept", "kept\n");
    fs::create_directory(folder.path() / "empty");
    fs::create_symlink("nowhere", folder.path() / "dangling");
    const auto before = kestrum::test::listing(folder.path());
    EXPECT_EQ(place_folder(full.string()), "the directory is not empty");
    EXPECT_EQ(place_folder((folder.path() / "full/kept").string()), "the path is not a directory");
    EXPECT_EQ(place_folder((folder.path() / "dangling").string()), "it is a symbolic link to nothing");
    EXPECT_EQ(place_folder((folder.path() / "missing/store").string()), "No such file or directory");
    const fs::path current = fs::current_path();
    fs::current_path(folder.path() / "empty");
    const std::string said = place_folder(".");
    fs::current_path(current);
    EXPECT_EQ(said, "the directory is the current directory, which a new one cannot replace");
    EXPECT_EQ(kestrum::test::listing(folder.path()), before);
}

// Where no map can be read (a user namespace without /proc), an owner shown as the overflow id is one
// the namespace does not map, and any other it shows is mapped; a map that can be read decides.
TEST(output_place, ids_are_mapped_as_shown_where_no_map_can_be_read) {
    const temp_directory folder;
    const std::string map = folder.write("uid_map", "0 1000 1\n").string();
    const std::string missing = (folder.path() / "missing").string();
    EXPECT_FALSE(kestrum_programs::impl::mapped(missing.c_str(), 65534));
    EXPECT_TRUE(kestrum_programs::impl::mapped(missing.c_str(), 0));
    EXPECT_TRUE(kestrum_programs::impl::mapped(map.c_str(), 0));
    EXPECT_FALSE(kestrum_programs::impl::mapped(map.c_str(), 1));
}

// Folders in which the output cannot be placed: each is named, and found before any work.
struct folder_problem {
    const char* name;
    kestrum_programs::entry_kind kind;
    // Only a privileged process can give the test's entries to another user.
    bool needs_another_owner;
    // Prepares the case in `folder` (which every user may enter) for `user`; OUT, and the reason
    // expected for the refusal.
    std::function<std::pair<std::string, std::string>(const fs::path& folder, uid_t user)> prepare;
};

const std::vector<folder_problem> folder_problems = {
    {"a file in a folder that may not be written", kestrum_programs::entry_kind::file, false,
     [](const fs::path& folder, uid_t) {
         // A name that is no UTF-8 is shown as it is.
         const fs::path locked = folder / "locked\xff";
         fs::create_directory(locked);
         std::ofstream(locked / "old.ifc") << "old\n";
         fs::permissions(locked / "old.ifc", fs::perms(0666));
         fs::permissions(locked, fs::perms(0555));
         return std::pair((locked / "old.ifc").string(),
                          "cannot make the new file beside it, in the folder " + locked.string() + ": Permission denied");
     }},
    {"an own empty folder in a folder that may not be written", kestrum_programs::entry_kind::folder, false,
     [](const fs::path& folder, uid_t user) {
         const fs::path parent = folder / "parent";
         fs::create_directories(parent / "store");
         EXPECT_EQ(::chown((parent / "store").c_str(), user, static_cast<gid_t>(-1)), 0);
         fs::permissions(parent, fs::perms(0555));
         return std::pair((parent / "store").string(), "cannot make the new folder beside it, in the folder " +
                                                           parent.string() + ": Permission denied");
     }},
    {"another user's file in a sticky folder", kestrum_programs::entry_kind::file, true,
     [](const fs::path& folder, uid_t) {
         const fs::path sticky = folder / "sticky";
         fs::create_directory(sticky);
         std::ofstream(sticky / "theirs.ifc") << "old\n";
         fs::permissions(sticky / "theirs.ifc", fs::perms(0666));
         fs::permissions(sticky, fs::perms(01777));
         return std::pair((sticky / "theirs.ifc").string(),
                          "the folder " + sticky.string() + " is sticky: only its owner or the file's owner may replace the file");
     }},
    {"another user's empty folder in a sticky folder", kestrum_programs::entry_kind::folder, true,
     [](const fs::path& folder, uid_t) {
         const fs::path sticky = folder / "sticky";
         fs::create_directories(sticky / "store");
         fs::permissions(sticky / "store", fs::perms(0777));
         fs::permissions(sticky, fs::perms(01777));
         return std::pair((sticky / "store").string(), "the folder " + sticky.string() +
                                                           " is sticky: only its owner or the directory's owner may "
                                                           "replace the directory");
     }},
};

TEST(output_place, folder_problems_are_named_before_the_work) {
    for (const folder_problem& c : folder_problems) {
        SCOPED_TRACE(c.name);
        if (c.needs_another_owner && ::geteuid() != 0) {
            continue;
        }
        const temp_directory folder;
        fs::permissions(folder.path(), fs::perms(0755));
        const fs::path real = fs::canonical(folder.path());
        const auto [out, reason] = c.prepare(real, ordinary_user());
        const auto before = kestrum::test::listing(real);
        bool worked = false;
        const std::string said = as_ordinary_user([&, out = out] {
            if (c.kind == kestrum_programs::entry_kind::folder) {
                return place_folder(out, [&](const fs::path&) { worked = true; });
            }
            const std::string failure = write_whole(out, "new\n", [&] { worked = true; });
            return failure.empty() || !worked ? failure : "found only after the work: " + failure;
        });
        const std::string expected =
            c.kind == kestrum_programs::entry_kind::folder ? reason : "Cannot write " + out + ": " + reason;
        EXPECT_EQ(said, expected);
        EXPECT_EQ(kestrum::test::listing(real), before);
    }
}

// A descriptor of the process, opened on a file holding "precious\n" and put at `number`, named
// by OUT: the output goes through it, after what the file holds when it appends.
struct descriptor_case {
    const char* name;
    int number;
    int flags;
    // OUT, given the folder of the file.
    std::function<std::string(const fs::path& folder)> out;
    // The file afterwards, and the failure expected after "Cannot write <OUT>: ", if any.
    std::string text;
    std::string failure;
};

const std::vector<descriptor_case> descriptor_cases = {
    {"/dev/stdout", 1, O_WRONLY | O_APPEND, [](const fs::path&) { return std::string("/dev/stdout"); },
     "precious\nnew\n", ""},
    {"/dev/stderr", 2, O_WRONLY | O_APPEND, [](const fs::path&) { return std::string("/dev/stderr"); },
     "precious\nnew\n", ""},
    {"/dev/fd/N", 7, O_WRONLY | O_APPEND, [](const fs::path&) { return std::string("/dev/fd/7"); },
     "precious\nnew\n", ""},
    {"/proc/self/fd/N", 7, O_WRONLY | O_APPEND, [](const fs::path&) { return std::string("/proc/self/fd/7"); },
     "precious\nnew\n", ""},
    {"a link to /dev/fd/N", 7, O_WRONLY | O_APPEND,
     [](const fs::path& folder) {
         fs::create_symlink("/dev/fd/7", folder / "link.ifc");
         return (folder / "link.ifc").string();
     },
     "precious\nnew\n", ""},
    {"a descriptor at its position", 7, O_WRONLY, [](const fs::path&) { return std::string("/dev/fd/7"); },
     "new\nious\n", ""},
    {"a descriptor open for reading only", 7, O_RDONLY, [](const fs::path&) { return std::string("/dev/fd/7"); },
     "precious\n", "Bad file descriptor"},
    {"a descriptor that is not open", 7, O_WRONLY, [](const fs::path&) { return std::string("/dev/fd/9"); },
     "precious\n", "No such file or directory"},
};

TEST(output_place, an_open_descriptor_of_the_process_is_written_through) {
    for (const descriptor_case& c : descriptor_cases) {
        SCOPED_TRACE(c.name);
        const temp_directory folder;
        const fs::path file = folder.write("log.txt", "precious\n");
        const ino_t old = status_of(file).st_ino;
        const std::string out = c.out(folder.path());
        const auto before = kestrum::test::listing(folder.path());
        const std::string said = in_child([&] {
            const int descriptor = ::open(file.c_str(), c.flags | O_CLOEXEC);
            if (descriptor < 0 || ::dup2(descriptor, c.number) != c.number) {
                return std::string("no descriptor");
            }
            kestrum_programs::impl::record_handed_descriptors();
            return write_whole(out, "new\n");
        });
        EXPECT_EQ(said, c.failure.empty() ? "" : "Cannot write " + out + ": " + c.failure);
        EXPECT_EQ(text_of(file), c.text);
        EXPECT_EQ(status_of(file).st_ino, old);
        auto after = kestrum::test::listing(folder.path());
        after["log.txt"] = before.at("log.txt");
        EXPECT_EQ(after, before);
    }
}

// A file that was removed while the process holds it open gets the output; its old name stays
// free.
TEST(output_place, a_removed_file_open_as_a_descriptor_is_written_through) {
    const temp_directory folder;
    const fs::path gone = folder.path() / "gone.txt";
    const std::string said = in_child([&] {
        const int descriptor = ::open(gone.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (descriptor < 0 || ::unlink(gone.c_str()) != 0) {
            return std::string("no removed file");
        }
        kestrum_programs::impl::record_handed_descriptors();
        const std::string failure = write_whole("/dev/fd/" + std::to_string(descriptor), "new\n");
        char read[16] = {};
        const ssize_t length = ::pread(descriptor, read, sizeof read, 0);
        return failure + std::string(read, static_cast<std::size_t>(std::max<ssize_t>(length, 0)));
    });
    EXPECT_EQ(said, "new\n");
    EXPECT_EQ(kestrum::test::listing(folder.path()), (std::map<std::string, std::string>{}));
}

// A descriptor's number in a folder part leads to the folder the caller handed over at that number,
// and to nothing at any other, whatever is open there: by every spelling of the process's own
// descriptor folder, its pid in /proc included, neither a folder this process opened nor what the
// helper itself holds (its listing of descriptors) is reached.
TEST(output_place, folder_parts_reach_only_handed_descriptors) {
    const temp_directory given, own;
    using kestrum_programs::impl::unique_descriptor;
    const unique_descriptor handed(::open(given.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const unique_descriptor opened(::open(own.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto& recorded = kestrum_programs::impl::handed_descriptors;
    const std::vector<unsigned char> kept = std::exchange(recorded, std::vector<unsigned char>(handed.get() + 1));
    recorded[handed.get()] = 1;
    for (const std::string& spelling : std::vector<std::string>{"/dev/fd/", "/proc/self/fd/", "/proc/thread-self/fd/",
                                       "/proc/" + std::to_string(::getpid()) + "/fd/"}) {
        for (int number = 3; number < 64; ++number) {
            SCOPED_TRACE(spelling + std::to_string(number));
            try {
                const unique_descriptor reached = kestrum_programs::impl::callers_folder(AT_FDCWD, spelling + std::to_string(number));
                EXPECT_EQ(number, handed.get());
                EXPECT_EQ(kestrum_programs::impl::status_of(reached.get()).st_ino, status_of(given.path()).st_ino);
            } catch (const std::system_error& e) {
                EXPECT_NE(number, handed.get());
                EXPECT_EQ(e.code().value(), ENOENT);
            }
        }
    }
    recorded = kept;
}

// The hidden folders that killed imports left, private, with their own unlocked mark and nothing but
// the store folder of the store's files, are removed by the next run that places a store in the same
// folder (its store folder named "store" by an earlier build too), and so is one killed before its
// mark, still empty; a folder a live run holds, a folder without its mark, one that holds anything
// else (the store's files beside the mark, as an earlier kind of run left them, or a folder of its
// own), and every name of another form are left whole.
TEST(output_place, only_what_a_killed_import_left_is_removed) {
    const temp_directory folder;
    const std::string digits = "0123456789abcdef";
    folder.write(".left.kestrum-import-" + digits + "/000001.log", "left\n");
    folder.write(".left.kestrum-import-" + digits + "/.kestrum-import-" + digits, "");
    folder.write(".killed.kestrum-import-" + digits + "/store-" + digits + "/000001.log", "left\n");
    folder.write(".killed.kestrum-import-" + digits + "/.kestrum-import-" + digits, "");
    folder.write(".earlier.kestrum-import-" + digits + "/store/000001.log", "left\n");
    folder.write(".earlier.kestrum-import-" + digits + "/.kestrum-import-" + digits, "");
    fs::create_directory(folder.path() / (".alone.kestrum-import-" + digits));
    folder.write(".live.kestrum-import-fedcba9876543210/store-" + digits + "/000001.log", "mine\n");
    folder.write(".live.kestrum-import-fedcba9876543210/.kestrum-import-fedcba9876543210", "");
    folder.write(".held.kestrum-import-fedcba9876543210/.kestrum-import-fedcba9876543210", "");
    folder.write(".deep.kestrum-import-00000000000000ff/.kestrum-import-00000000000000ff", "");
    folder.write(".deep.kestrum-import-00000000000000ff/inside/kept", "mine\n");
    // Each as private as a run makes it, so that only what it holds decides.
    for (const std::string name : {"left", "killed", "earlier", "alone", "live", "held", "deep"}) {
        for (const auto& entry : fs::directory_iterator(folder.path())) {
            if (entry.path().filename().string().starts_with("." + name + ".")) {
                fs::permissions(entry.path(), fs::perms(0700));
                for (const auto& inside : fs::directory_iterator(entry.path())) {
                    if (inside.path().filename().string().starts_with(".kestrum-import-")) {
                        fs::permissions(inside.path(), fs::perms(0600));
                    }
                }
            }
        }
    }
    const std::vector<std::string> others = {
        ".thesis.tex.writing-2024-cafe",
        ".photos.importing-2019-a/photo.jpg",
        ".model.writing-2024-12",
        ".unmarked.kestrum-import-1111111111111111/000001.log",
        ".short.kestrum-import-0123/.kestrum-import-0123",
        ".upper.kestrum-import-0123456789ABCDEF/.kestrum-import-0123456789ABCDEF",
        ".out.ifc.kestrum-2222222222222222",
        "notes.kestrum-import-3333333333333333/.kestrum-import-3333333333333333",
    };
    for (const std::string& name : others) {
        folder.write(name, "mine\n");
    }
    std::vector<int> locks;
    for (const std::string held : {".held.kestrum-import-fedcba9876543210/.kestrum-import-fedcba9876543210",
                                   ".live.kestrum-import-fedcba9876543210/.kestrum-import-fedcba9876543210"}) {
        locks.push_back(::open((folder.path() / held).c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
    }
    const auto before = kestrum::test::listing(folder.path());
    EXPECT_EQ(place_folder((folder.path() / "store").string()), "");
    for (const int lock : locks) {
        ::close(lock);
    }
    auto expected = before;
    std::erase_if(expected, [](const auto& entry) {
        return entry.first.starts_with(".killed.") || entry.first.starts_with(".earlier.") ||
               entry.first.starts_with(".alone.");
    });
    expected["store"] = "";
    expected["store/content"] = "made\n";
    EXPECT_EQ(kestrum::test::listing(folder.path()), expected);
}

// Another user's hidden folder of the same form, marked or empty, is never removed.
TEST(output_place, another_user_s_left_import_is_kept) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only a privileged process may give a folder to another user";
    }
    const temp_directory folder;
    fs::permissions(folder.path(), fs::perms(01777));
    const fs::path theirs = folder.path() / ".theirs.kestrum-import-0123456789abcdef";
    folder.write(".theirs.kestrum-import-0123456789abcdef/.kestrum-import-0123456789abcdef", "");
    const fs::path empty = folder.path() / ".empty.kestrum-import-0123456789abcdef";
    fs::create_directory(empty);
    ASSERT_EQ(::chown(theirs.c_str(), 1, 1), 0);
    ASSERT_EQ(::chown(empty.c_str(), 1, 1), 0);
    const auto before = kestrum::test::listing(folder.path());
    EXPECT_EQ(as_ordinary_user([&] { return place_folder((folder.path() / "store").string()); }), "");
    auto after = kestrum::test::listing(folder.path());
    std::erase_if(after, [](const auto& entry) { return entry.first.rfind("store", 0) == 0; });
    EXPECT_EQ(after, before);
}

// A run that is killed while it makes a store leaves its hidden folder; a later placement in that
// folder removes it, and not before the run has ended.
TEST(output_place, a_killed_run_leaves_nothing_to_a_later_one) {
    const temp_directory folder;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        kestrum_programs::store_folder place((folder.path() / "store").string());
        place.make(
            [](const std::string& path) {
                std::ofstream(path + "/000001.log") << "preallocated\n";
                return path;
            },
            [&](const std::string&) {
                static_cast<void>(::write(ends[1], "x", 1));
                ::pause();
            },
            [](const std::string&) {});
        ::_exit(0);
    }
    ::close(ends[1]);
    char made = 0;
    ASSERT_EQ(::read(ends[0], &made, 1), 1);
    ::close(ends[0]);
    const auto hidden_while_alive = hidden_entries(folder.path());
    EXPECT_EQ(place_folder((folder.path() / "other").string()), "");
    EXPECT_EQ(hidden_entries(folder.path()), hidden_while_alive);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(hidden_while_alive.size(), 2U);
    EXPECT_EQ(place_folder((folder.path() / "third").string()), "");
    EXPECT_EQ(hidden_entries(folder.path()), std::vector<std::string>());
}

// A hidden entry whose making throws is never registered: a signal that comes later finds only
// what exists, and ends the program by that signal. (The alarm only bounds a run that hangs.)
TEST(output_place, an_entry_whose_making_throws_is_left_to_no_signal) {
    const temp_directory folder;
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(60);
        kestrum_programs::start_program("output_place_test");
        const auto at = kestrum_programs::impl::find_place((folder.path() / "out").string(),
                                                           kestrum_programs::entry_kind::file);
        try {
            const kestrum_programs::impl::registered_entry entry(at, ".kestrum-", "file", [](const std::string&) -> bool {
                throw std::bad_alloc();
            });
        } catch (const std::bad_alloc&) {
        }
        ::kill(::getpid(), SIGTERM);
        for (;;) {
            ::pause();
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
}

// A path of `length` bytes in `folder`: folders of long names, then a short name, whose hidden
// name beside it is longer.
std::string path_of_length(const fs::path& folder, std::size_t length) {
    std::size_t name = 20;
    std::string path = folder.string();
    for (std::size_t room; (room = length - path.size() - name - 1) > 0;) {
        if (room == 1) {
            ++name;
            break;
        }
        path += "/" + std::string(std::min<std::size_t>(200, room - 1), 'd');
        fs::create_directory(path);
    }
    return path + "/" + std::string(name, 'n');
}

// Removes `folder`, whose paths inside may be longer than the system takes.
void remove_deep(const fs::path& folder) {
    EXPECT_EQ(std::system(("rm -rf '" + folder.string() + "'").c_str()), 0);
}

// Any file path the system accepts (up to 4095 bytes) is placed, though the hidden name beside it
// is longer.
TEST(output_place, file_paths_up_to_the_system_limit_are_placed) {
    for (const std::size_t length : {4085U, 4095U}) {
        SCOPED_TRACE(length);
        const temp_directory folder;
        const std::string out = path_of_length(folder.path(), length);
        ASSERT_EQ(out.size(), length);
        EXPECT_EQ(write_whole(out, "new\n"), "");
        EXPECT_EQ(text_of(out), "new\n");
        EXPECT_EQ(write_whole(out, "newer\n"), "");
        EXPECT_EQ(text_of(out), "newer\n");
        remove_deep(folder.path() / std::string(200, 'd'));
    }
}

// A store folder is placed where its files' paths stay within the system's limit, so that it can
// be opened again by the same path; a longer one is refused before the work, saying why.
TEST(output_place, store_folders_are_placed_only_where_they_can_be_reopened) {
    for (const std::size_t length : {4060U, 4061U}) {
        SCOPED_TRACE(length);
        const temp_directory folder;
        const std::string out = path_of_length(folder.path(), length);
        ASSERT_EQ(out.size(), length);
        const std::string said = place_folder(out);
        if (length == 4060) {
            EXPECT_EQ(said, "");
            EXPECT_EQ(text_of(out + "/content"), "made\n");
        } else {
            EXPECT_EQ(said, "File name too long: the paths of the store's files would pass the system's limit, and "
                            "the store could not be opened again by this path (at most 4060 bytes)");
            EXPECT_FALSE(fs::exists(out));
        }
        remove_deep(folder.path() / std::string(200, 'd'));
    }
}

// Runs that place outputs in one folder at once: each clears away what no live run holds, and
// none takes another's hidden file while it is made, locked or written.
TEST(output_place_concurrency, runs_in_one_folder_keep_their_own_entries) {
    const temp_directory folder;
    constexpr int writers = 4;
    constexpr int writes = 25;
    std::vector<std::string> failures(writers);
    std::vector<std::thread> threads;
    for (int writer = 0; writer < writers; ++writer) {
        threads.emplace_back([&, writer] {
            const fs::path out = folder.path() / ("out" + std::to_string(writer) + ".ifc");
            for (int write = 0; write < writes && failures[writer].empty(); ++write) {
                const std::string text = std::to_string(write) + "\n";
                failures[writer] = write_whole(out.string(), text);
                if (failures[writer].empty() && text_of(out) != text) {
                    failures[writer] = "out" + std::to_string(writer) + ".ifc holds " + text_of(out);
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<std::string>(writers));
    EXPECT_EQ(hidden_entries(folder.path()), std::vector<std::string>());
}

} // namespace
