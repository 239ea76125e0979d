// Where the programs put their outputs: each kind of OUT (a table of cases) is written through a
// whole output, and must end up written in place, replaced by a rename, or refused with the
// system's reason, leaving nothing hidden behind. New folders are placed the same way.

#include "output_place.h"
#include "support/directory_listing.h"
#include "support/temp_directory.h"
#include "whole_output.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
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

// The permissions of every hidden entry beside `place` while it is written.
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

// Runs `step` in a child process and returns what it printed to the pipe, so that a file-size
// limit or a change of user stays in the child.
std::string in_child(const std::function<std::string()>& step) {
    int ends[2];
    if (::pipe(ends) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ends[0]);
        const std::string said = step();
        static_cast<void>(::write(ends[1], said.data(), said.size()));
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string said;
    char block[256];
    for (ssize_t n; (n = ::read(ends[0], block, sizeof block)) > 0;) {
        said.append(block, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return said;
}

// Writes `text` as the whole output OUT; the failure's text, or nothing.
std::string write_whole(const std::string& out, const std::string& text,
                        const std::function<void()>& while_writing = [] {}) {
    try {
        kestrum_examples::whole_output output(out);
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
        EXPECT_EQ(modes_while_written, std::vector<mode_t>{0600});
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

TEST(output_place, a_read_only_folder_is_refused) {
    const temp_directory folder;
    fs::permissions(folder.path(), fs::perms(0755));
    const fs::path locked = folder.path() / "locked";
    fs::create_directory(locked);
    std::ofstream(locked / "old.ifc") << "old\n";
    fs::permissions(locked / "old.ifc", fs::perms(0666));
    fs::permissions(locked, fs::perms(0555));
    const std::string out = (locked / "old.ifc").string();
    const std::string said = in_child([&] {
        // A privileged process may write anywhere; the case is that of an ordinary user.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (nobody == nullptr || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0) {
                return std::string("cannot become nobody");
            }
        }
        return write_whole(out, "new\n");
    });
    EXPECT_EQ(said, "Cannot write " + out + ": Permission denied");
    EXPECT_EQ(text_of(locked / "old.ifc"), "old\n");
    EXPECT_EQ(hidden_entries(folder.path()), std::vector<std::string>());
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

// A folder: made in a private hidden folder beside the place, then moved there.
std::string place_folder(const std::string& directory, const std::function<void(const fs::path&)>& while_made = {}) {
    try {
        kestrum_examples::output_place place(directory, kestrum_examples::entry_kind::folder);
        fs::create_directory(place.making_path());
        std::ofstream(place.making_path() / "content") << "made\n";
        if (while_made) {
            while_made(place.making_path());
        }
        place.commit();
    } catch (const std::exception& e) {
        return kestrum_examples::impl::reason_of(e);
    }
    return {};
}

TEST(output_place, a_new_folder_is_private_until_it_is_in_place) {
    const temp_directory folder;
    const fs::path store = folder.path() / "store";
    mode_t hidden_mode = 0;
    EXPECT_EQ(place_folder(store.string(),
                           [&](const fs::path& made) { hidden_mode = status_of(made.parent_path()).st_mode & 07777; }),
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

} // namespace
