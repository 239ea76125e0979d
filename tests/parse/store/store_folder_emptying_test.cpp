// A folder emptied after a failed making lists its entries through descriptors of its own, which a
// program that another thread starts meanwhile must not inherit. This program's fdopendir, which every
// listing goes through, counts the descriptors it is handed that are not close-on-exec.

#include <atomic>
#include <filesystem>
#include <fstream>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>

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

} // namespace
