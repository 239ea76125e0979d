/*
 * Checks how the plug-in manager finds library files in its search directories and how it loads
 * them. The search tests fill temporary directories, build a manager with `over` and compare whole
 * result lists, so order counts as much as content. The load tests use real libraries from the
 * test plug-in directory and ask the dynamic loader, through `is_open`, whether each one is still
 * mapped. Since that state belongs to the whole process, a library left open by one step would
 * falsify a later check.
 */
#include "kestrum/plugin.h"
#include "support/temp_directory.h"

#include <boost/dll/shared_library.hpp>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <optional>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;
using kestrum::plugin::manager;
using kestrum::plugin::module;
using kestrum::test::temp_directory;

namespace {

// Keeps the order of `names`. The lists are compared element by element with sorted results, so
// names must be given in path order, where upper case comes before lower case.
std::vector<fs::path> in(const fs::path& directory, std::initializer_list<const char*> names) {
    std::vector<fs::path> paths;
    for (const char* name : names) {
        paths.push_back(directory / name);
    }
    return paths;
}

manager over(std::initializer_list<fs::path> directories) {
    manager m;
    for (const fs::path& directory : directories) {
        m.add_search_path(directory);
    }
    return m;
}

// A directory in which only some entries are plug-in files.
struct plugin_folder : temp_directory {
    plugin_folder() {
        for (const char* name : {"kestrum_parse_schema_A.so", "KESTRUM_PARSE_SCHEMA_b.SO", "kestrum_parse.so",
                                 "KESTRUM_PLUGIN.so", "kestrum_parse_schema_c.dylib", "kestrum_parse_schema_e.so.1",
                                 "parse_schema_x.so", "kestrum_kernel_y.so"}) {
            write(name);
        }
        // A directory, though its name fits the pattern: the tests expect neither search to list
        // it.
        fs::create_directory(path() / "kestrum_parse_schema_d.so");
        fs::create_directory(path() / "sub");
        // Relative link targets resolve from the folder that holds the link. So f leads to a
        // regular file and is expected in results, g dangles, and h leads to a directory; the last
        // two are expected to be left out.
        fs::create_symlink("kestrum_parse_schema_A.so", path() / "kestrum_parse_schema_f.so");
        fs::create_symlink("missing.so", path() / "kestrum_parse_schema_g.so");
        fs::create_symlink("sub", path() / "kestrum_parse_schema_h.so");
    }
};

} // namespace

TEST(manager, starts_empty_and_keeps_paths_as_given) {
    manager m;
    EXPECT_TRUE(m.search_paths().empty());
    m.add_search_path("/b");
    m.add_search_path("rel");
    // The repeated "/b" has to stay: duplicates are dropped from search results, not from the list
    // of paths.
    m.add_search_path("/b");
    EXPECT_EQ(m.search_paths(), (std::vector<fs::path>{"/b", "rel", "/b"}));
}

TEST(manager, discover_matches_prefix_and_suffix_without_case) {
    const plugin_folder folder;
    const fs::path& d = folder.path();
    const auto schemas = in(d, {"KESTRUM_PARSE_SCHEMA_b.SO", "kestrum_parse_schema_A.so", "kestrum_parse_schema_f.so"});
    // The "kestrum_" part of a prefix is optional and case does not matter. "parse" gives the
    // three schema files but not kestrum_parse.so, and "PARSE_SCHEMA_a" gives only the A file.
    // Even the empty prefix leaves out kestrum_parse.so and KESTRUM_PLUGIN.so.
    const struct {
        const char* prefix;
        std::vector<fs::path> expected;
    } cases[] = {
        {"parse_schema_", schemas},
        {"KESTRUM_parse_schema_", schemas},
        {"parse", schemas},
        {"PARSE_SCHEMA_a", in(d, {"kestrum_parse_schema_A.so"})},
        {"", in(d, {"KESTRUM_PARSE_SCHEMA_b.SO", "kestrum_kernel_y.so", "kestrum_parse_schema_A.so",
                    "kestrum_parse_schema_f.so"})},
        {"parse_schema_z", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(over({d}).discover(c.prefix), c.expected) << '"' << c.prefix << '"';
    }
}

TEST(manager, discover_orders_by_path_and_lists_each_file_once) {
    const temp_directory root;
    const fs::path a = root.write("a/kestrum_kernel_1.so").parent_path();
    const fs::path z = root.write("z/kestrum_kernel_1.so").parent_path();
    root.write("not_a_directory");
    // z comes before a and is given twice, yet a's file must come first and z's appear once. The
    // missing, empty and non-directory entries must add nothing and must not throw.
    const manager m = over({z, root.path() / "missing", "", z, root.path() / "not_a_directory", a});
    const auto expected = std::vector<fs::path>{a / "kestrum_kernel_1.so", z / "kestrum_kernel_1.so"};
    EXPECT_EQ(m.discover("kernel_"), expected);
    EXPECT_EQ(m.discover_exact("kernel_1"), expected);
}

TEST(manager, discover_exact_leaves_case_to_the_file_system) {
    const plugin_folder folder;
    const fs::path& d = folder.path();
    // These expectations need a case-sensitive file system: parse_schema_a does not find the A
    // file, nor parse_schema_b the upper-case one.
    const struct {
        const char* basename;
        std::vector<fs::path> expected;
    } cases[] = {
        {"parse_schema_A", in(d, {"kestrum_parse_schema_A.so"})},
        {"kestrum_parse_schema_A", in(d, {"kestrum_parse_schema_A.so"})},
        {"parse_schema_a", {}},
        {"parse_schema_b", {}},
        {"parse_schema_f", in(d, {"kestrum_parse_schema_f.so"})},
        {"parse_schema_d", {}},
        {"parse_schema_g", {}},
        {"parse_schema_h", {}},
        {"parse_schema_c", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(over({d}).discover_exact(c.basename), c.expected) << c.basename;
    }
}

TEST(manager, discover_exact_refuses_names_that_are_not_plain_file_names) {
    const temp_directory root;
    root.write("kestrum_parse_schema_A.so");
    root.write("plugins/kestrum_parse_schema_\\A.so");
    // Makes the first name below resolvable: plugins/kestrum_x/../../kestrum_parse_schema_A.so
    // leads to the file in the root, outside the search directory. Without kestrum_x the lookup
    // would fail by itself and prove nothing.
    fs::create_directories(root.path() / "plugins" / "kestrum_x");
    const manager m = over({root.path() / "plugins"});
    // The backslash name has a matching file, so only a check of the name can reject it. The
    // length 18 covers 17 characters and the embedded null, which a plain literal would lose.
    for (const std::string& name : {std::string("x/../../kestrum_parse_schema_A"), std::string("parse_schema_\\A"),
                                    std::string("parse_schema_A.so\0", 18), std::string(300, 'A')}) {
        EXPECT_TRUE(m.discover_exact(name).empty()) << name;
    }
}

TEST(manager, directory_errors_other_than_missing_propagate) {
    const temp_directory root;
    // A link to itself makes resolution fail with a loop error, which is not the same as a missing
    // directory and so must reach the caller.
    fs::create_symlink("loop", root.path() / "loop");
    const manager m = over({root.path() / "loop"});
    EXPECT_THROW(m.discover("kernel_"), fs::filesystem_error);
    EXPECT_THROW(m.discover_exact("kernel_x"), fs::filesystem_error);
}

namespace {

const fs::path test_plugins = fs::path(KESTRUM_TEST_PLUGIN_DIR) / "loader";

bool is_open(const fs::path& library) {
    // RTLD_NOLOAD gives a handle only if the library is already open, but that handle still adds a
    // reference. Without the dlclose the probe itself would keep the library open.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

} // namespace

TEST(manager, load_keeps_a_good_plugin_open_while_a_module_lives) {
    const fs::path path = test_plugins / "kestrum_test_loader_good.so";
    ASSERT_TRUE(fs::is_regular_file(path));
    ASSERT_FALSE(is_open(path));
    std::optional<module> copy;
    {
        // The manager is a temporary that dies at the end of this statement, so the module has to
        // hold the library without it.
        const module m = manager().load(path);
        EXPECT_EQ(m.meta().kind, kestrum::plugin::tree);
        EXPECT_EQ(m.meta().id, "test_loader_good");
        EXPECT_EQ(m.meta().schema, "IFC4");
        EXPECT_EQ(m.meta().format, "svg");
        EXPECT_EQ(m.path(), path);
        EXPECT_TRUE(m.is_dynamic());
        EXPECT_TRUE(m.is_loaded());
        copy = m;
    }
    // `m` is gone here, so `copy` alone keeps the library open, and resetting it must close the
    // library.
    EXPECT_TRUE(is_open(path));
    EXPECT_EQ(copy->library().get<int()>("kestrum_test_loader_answer")(), 42);
    copy.reset();
    EXPECT_FALSE(is_open(path));
}

namespace {

// What `load` threw: a system error of the dynamic loader, or the loader's own message.
struct refusal {
    bool system_error = false;
    std::string message;
};

refusal refusal_of(const fs::path& path) {
    // std::system_error derives from std::runtime_error, so it has to be caught first; in the
    // other order no refusal would be marked as a system error.
    try {
        manager().load(path);
    } catch (const std::system_error& e) {
        return {true, e.what()};
    } catch (const std::runtime_error& e) {
        return {false, e.what()};
    }
    ADD_FAILURE() << path << " was loaded";
    return {};
}

// Takes the expected text from validate_abi itself, by giving it the host's record with only `api`
// changed. If that record were accepted, the empty result would match no real message.
std::string refusal_of_api_1() {
    kestrum::plugin::abi_info old = kestrum::plugin::host_abi(true);
    old.api = 1;
    try {
        kestrum::plugin::validate_abi(old);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return {};
}

} // namespace

TEST(manager, load_refuses_and_closes_what_is_not_a_good_plugin) {
    const temp_directory root;
    const fs::path no_abi = test_plugins / "kestrum_test_loader_no_abi.so";
    // These 14 bytes are less than an ELF header, which is why the loader's reason below is "file
    // too short".
    const fs::path text = root.write("kestrum_test_loader_text.so", "not a library\n");
    const fs::path missing = root.path() / "kestrum_missing.so";
    const fs::path no_metadata = test_plugins / "kestrum_test_loader_no_metadata.so";
    // The dynamic loader's refusals end with its own reason, never with an error number's text.
    const struct {
        fs::path path;
        bool system_error;
        std::string message;
    } cases[] = {
        {text, true, "Failed to load plug-in: " + text.string() + ": file too short"},
        {missing, true,
         "Failed to load plug-in: " + missing.string() + ": cannot open shared object file: No such file or directory"},
        {no_abi, false, "Incompatible plugin ABI: expected kestrum_plugin_abi_v2 in " + no_abi.string()},
        {test_plugins / "kestrum_test_loader_bad_abi.so", false, refusal_of_api_1()},
        {no_metadata, true,
         "Failed to load plug-in: " + no_metadata.string() + ": undefined symbol: kestrum_plugin_metadata_v1"},
    };
    for (const auto& c : cases) {
        const refusal r = refusal_of(c.path);
        EXPECT_EQ(r.system_error, c.system_error) << c.path << ": " << r.message;
        EXPECT_EQ(r.message, c.message);
        // Some refusals come only after the library was opened, as when an entry point is missing,
        // so this shows that the failed load released it.
        EXPECT_FALSE(is_open(c.path)) << c.path;
    }
}
