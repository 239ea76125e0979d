#pragma once

// A plug-in search folder planted with libraries that must never be loaded: each is a copy of a
// library that leaves a marker file behind as soon as it is loaded.

#include "geometry/kernel/kernel_fixture.h"
#include "support/temp_directory.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::geom::test {

class planted_plugins {
public:
    // `files` and `folders` relative to the folder, which becomes the only search folder.
    planted_plugins(const std::vector<std::string>& files, const std::vector<std::string>& folders)
        : folders_({folder_.path().string()}) {
        const std::filesystem::path root = folder_.path();
        for (const auto& f : folders) {
            std::filesystem::create_directories(root / f);
        }
        for (const auto& f : files) {
            std::filesystem::create_directories((root / f).parent_path());
            std::filesystem::copy_file(test_plugins("kernel_escape") + "/kestrum_test_evil.so", root / f,
                                       std::filesystem::copy_options::skip_existing);
        }
        marker_ = root / "marker";
        if (setenv("KESTRUM_TEST_MARKER", marker_.c_str(), 1) != 0) {
            throw std::runtime_error("cannot set KESTRUM_TEST_MARKER");
        }
    }
    planted_plugins(const planted_plugins&) = delete;
    planted_plugins& operator=(const planted_plugins&) = delete;
    ~planted_plugins() { unsetenv("KESTRUM_TEST_MARKER"); }

    // Whether any planted library was loaded.
    bool loaded() const { return std::filesystem::exists(marker_); }

private:
    kestrum::test::temp_directory folder_;
    search_folders folders_;
    std::filesystem::path marker_;
};

// Names that would lead out of a plug-in file name, were they used as given: each reaches one of
// the planted_files of a prefix.
inline std::vector<std::string> escaping_names() { return {"a/../b", "a/b", "a\\b", std::string("b\0", 2)}; }

// The files that escaping_names would reach after `prefix` (for example "document_"): "b.so" through
// the folder "kestrum_<prefix>a", a library in that folder, one named with a backslash, and one
// named as a NUL would cut the name short.
inline std::vector<std::string> planted_files(const std::string& prefix) {
    const std::string p = "kestrum_" + prefix;
    return {"b.so", p + "a/b.so", p + "a\\b.so", p + "b"};
}

} // namespace kestrum::geom::test
