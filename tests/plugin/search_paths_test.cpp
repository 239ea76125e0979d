/*
 * Checks which directories a manager is given to search, and how the folder of a loaded image is
 * found from an address inside it. Directories configured for the process replace the default
 * chain; without them the chain starts at a directory supplied by a callback. That callback reads
 * `default_directory`, which a test must set first, and counts its calls so that tests can tell
 * whether it was asked at all. The fixture clears the configured directories around each of its
 * tests.
 */
#include "kestrum/config.h"
#include "kestrum/plugin.h"
#include "support/temp_directory.h"

#include <boost/dll/runtime_symbol_info.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace fs = std::filesystem;
using kestrum::plugin::add_search_paths_or_default;
using kestrum::plugin::manager;
using kestrum::test::temp_directory;

namespace {

// add_search_paths_or_default takes a plain function pointer, so the default directory is handed over here.
fs::path default_directory;
int default_directory_calls = 0;

fs::path give_default_directory() {
    ++default_directory_calls;
    return default_directory;
}

// The configured directories are process-wide; every test leaves them empty.
class search_paths : public ::testing::Test {
protected:
    void SetUp() override {
        kestrum::plugin::clear_search_paths();
        default_directory_calls = 0;
    }
    void TearDown() override { kestrum::plugin::clear_search_paths(); }
};

// The chain that starts with `paths`; the installation's library directory joins it only when it exists
// and is not the default directory itself.
std::vector<fs::path> with_install_directory(std::vector<fs::path> paths) {
    const fs::path install = KESTRUM_INSTALL_LIBRARY_DIRECTORY;
    // `paths` must not be empty, since its first entry is taken as the default directory. The
    // comparison is by path text, so another spelling of the same folder would count as different.
    if (install != paths.front() && fs::exists(install)) {
        paths.push_back(install);
    }
    return paths;
}

TEST_F(search_paths, configured_directories_are_kept_as_given) {
    EXPECT_TRUE(kestrum::plugin::search_paths().empty());
    const std::vector<std::string> configured{"/opt/x", "relative", "", "/opt/x"};
    kestrum::plugin::set_search_paths(configured);
    EXPECT_EQ(kestrum::plugin::search_paths(), configured);
    kestrum::plugin::set_search_paths({"/other"});
    EXPECT_EQ(kestrum::plugin::search_paths(), std::vector<std::string>{"/other"});
    kestrum::plugin::clear_search_paths();
    EXPECT_TRUE(kestrum::plugin::search_paths().empty());
}

TEST_F(search_paths, configured_directories_replace_the_default_chain) {
    kestrum::plugin::set_search_paths({"/x", "y"});
    manager m;
    m.add_search_path("/already");
    // An empty path is returned because no default directory was used. The configured entries go
    // after what the manager already had.
    EXPECT_EQ(add_search_paths_or_default(m, give_default_directory), fs::path());
    EXPECT_EQ(m.search_paths(), (std::vector<fs::path>{"/already", "/x", "y"}));
    EXPECT_EQ(default_directory_calls, 0);
}

TEST_F(search_paths, default_chain) {
    const temp_directory root;
    const fs::path app = root.path() / "app";
    fs::create_directories(app / "bin");
    fs::create_directories(app / "lib");
    fs::create_directories(root.path() / "bare" / "bin");
    const fs::path install = KESTRUM_INSTALL_LIBRARY_DIRECTORY;
    // app/bin brings in its sibling app/lib, while bare/bin has none to add. app/lib is not listed
    // twice, and app/binaries gains no sibling although app/lib exists. The default directory
    // comes first even when it is missing or empty.
    const struct {
        fs::path d;
        std::vector<fs::path> expected;
    } cases[] = {
        {app / "bin", with_install_directory({app / "bin", app / "lib"})},
        {root.path() / "bare" / "bin", with_install_directory({root.path() / "bare" / "bin"})},
        {app / "lib", with_install_directory({app / "lib"})},
        {app / "binaries", with_install_directory({app / "binaries"})},
        {fs::path(), with_install_directory({fs::path()})},
        {install, {install}},
    };
    for (const auto& c : cases) {
        default_directory = c.d;
        manager m;
        EXPECT_EQ(add_search_paths_or_default(m, give_default_directory), c.d);
        EXPECT_EQ(m.search_paths(), c.expected) << c.d;
    }
    // One call for each of the six cases.
    EXPECT_EQ(default_directory_calls, 6);
}

TEST(module_directory, names_the_folder_of_the_image_holding_the_address) {
    const auto* in_library = reinterpret_cast<const void*>(&kestrum::plugin::host_abi);
    EXPECT_TRUE(fs::equivalent(kestrum::plugin::module_directory(in_library), KESTRUM_LIBRARY_DIR));
    // Static storage places the variable in the program's own image; a local on the stack would
    // belong to no image.
    static const int in_program = 0;
    EXPECT_TRUE(fs::equivalent(kestrum::plugin::module_directory(&in_program),
                               boost::dll::program_location().parent_path()));
}

TEST(module_directory, refuses_an_address_outside_every_image) {
    const auto on_heap = std::make_unique<int>(0);
    // A heap address and null both lie outside every loaded image, so each must throw rather than
    // give an empty path.
    for (const void* address : {static_cast<const void*>(on_heap.get()), static_cast<const void*>(nullptr)}) {
        try {
            kestrum::plugin::module_directory(address);
            ADD_FAILURE() << address << " resolved";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unable to resolve module path");
        }
    }
}

} // namespace
