/*
 * Keeps one mutex-guarded list of plug-in directories for the process and fills a manager from it,
 * or from a default chain when the list is empty. It also finds the directory of a loaded image
 * from an address inside it.
 */
#include "kestrum/config.h"
#include "kestrum/plugin.h"

#include <boost/dll/runtime_symbol_info.hpp>

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrum::plugin {

namespace {

// Built on first use, so other static initialisers may call in; hold the mutex while using the
// reference.
std::vector<std::string>& configured_search_paths() {
    static std::vector<std::string> paths;
    return paths;
}

std::mutex& configured_search_paths_mutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

void set_search_paths(const std::vector<std::string>& paths) {
    std::lock_guard lock(configured_search_paths_mutex());
    configured_search_paths() = paths;
}

std::vector<std::string> search_paths() {
    std::lock_guard lock(configured_search_paths_mutex());
    return configured_search_paths();
}

void clear_search_paths() {
    std::lock_guard lock(configured_search_paths_mutex());
    configured_search_paths().clear();
}

fs::path add_search_paths_or_default(manager& m, fs::path (*default_dir)()) {
    // A copy, so the lock is already released when default_dir runs. Setting an empty list has the
    // same effect as clearing it.
    const std::vector<std::string> configured = search_paths();
    if (!configured.empty()) {
        for (const std::string& path : configured) {
            m.add_search_path(path);
        }
        return {};
    }
    const fs::path d = default_dir();
    m.add_search_path(d);
    // A library installed in <prefix>/bin finds the plug-ins installed in <prefix>/lib.
    if (d.filename() == "bin" && fs::exists(d.parent_path() / "lib")) {
        m.add_search_path(d.parent_path() / "lib");
    }
    const fs::path install_library_directory = KESTRUM_INSTALL_LIBRARY_DIRECTORY;
    // Only d is compared: with d = /x/bin and an install directory of /x/lib, /x/lib is added
    // twice, which is harmless because discovery drops repeated paths.
    if (install_library_directory != d && fs::exists(install_library_directory)) {
        m.add_search_path(install_library_directory);
    }
    return d;
}

fs::path module_directory(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr || info.dli_fname[0] == '\0') {
        throw std::runtime_error("Unable to resolve module path");
    }
    // "/x/lib/a.so" gives "/x/lib", but a bare "app" has no parent and gives an empty path.
    fs::path directory = fs::path(info.dli_fname).parent_path();
    // The program itself is reported under the bare name it was started with.
    if (directory.empty()) {
        directory = boost::dll::program_location().parent_path();
    }
    return directory;
}

} // namespace kestrum::plugin
