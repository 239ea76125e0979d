// A folder emptied after a failed making lists its entries through descriptors of its own, which a
// program that another thread starts meanwhile must not inherit. This program's fdopendir, which every
// listing goes through, counts the descriptors it is handed that are not close-on-exec.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "store/store_opening.h"
#include "support/temp_directory.h"

namespace {

std::atomic<int> inheritable_listings{0};

} // namespace

extern "C" DIR* fdopendir(int descriptor) {
    using listing = DIR* (*)(int);
    static const auto real = reinterpret_cast<listing>(::dlsym(RTLD_NEXT, "fdopendir"));
    const int flags = ::fcntl(descriptor, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
        ++inheritable_listings;
    }
    return real(descriptor);
}

namespace {

namespace fs = std::filesystem;

TEST(store_folder_emptying, lists_through_descriptors_no_started_program_inherits) {
    const kestrum::test::temp_directory directory;
    const fs::path folder = directory.path() / "held";
    fs::create_directories(folder / "inner" / "deeper");
    std::ofstream(folder / "000001.log") << "log";
    std::ofstream(folder / "inner" / "file") << "file";
    inheritable_listings = 0;
    kestrum::impl::undo_creation({folder.string(), false, kestrum::impl::identity_of(folder.string())});
    EXPECT_TRUE(fs::is_empty(folder));
    EXPECT_EQ(inheritable_listings, 0);
}

// A failed creation takes out only the folder it made, told by the identity it had as it was made:
// a folder at the name that the creation cannot prove its own keeps what it holds.
TEST(store_folder_emptying, only_the_folder_made_is_taken_out) {
    const kestrum::test::temp_directory directory;
    const fs::path folder = directory.path() / "store";
    using identity = std::optional<std::pair<dev_t, ino_t>>;
    const auto identity_of = [](const fs::path& path) -> identity {
        struct stat found {};
        if (::stat(path.c_str(), &found) != 0) {
            return std::nullopt;
        }
        return std::pair{found.st_dev, found.st_ino};
    };
    const struct {
        const char* name;
        // The identity the creation recorded, taken once the folder holds what it holds.
        std::function<identity()> recorded;
        bool taken_out;
    } cases[] = {
        {"no identity", [] { return identity(); }, false},
        {"the identity of a folder swapped in for it",
         [&] {
             const identity made = identity_of(folder);
             fs::rename(folder, directory.path() / "moved");
             fs::create_directory(folder);
             std::ofstream(folder / "000001.log") << "someone else's";
             return made;
         },
         false},
        {"its own identity", [&] { return identity_of(folder); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory.path() / "moved");
        fs::remove_all(folder);
        fs::create_directory(folder);
        std::ofstream(folder / "000001.log") << "log";
        kestrum::impl::undo_creation({folder.string(), true, c.recorded()});
        EXPECT_EQ(!fs::exists(folder), c.taken_out);
        if (!c.taken_out) {
            EXPECT_TRUE(fs::exists(folder / "000001.log"));
        }
    }
}

} // namespace
