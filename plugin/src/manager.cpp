#include "kestrum/plugin.h"

#include <boost/dll/shared_library.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <climits>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "loader_error.h"
#include "kestrum/library_call.h"

namespace fs = std::filesystem;

namespace kestrum::plugin {

namespace {

constexpr std::string_view name_prefix = "kestrum_";
constexpr std::string_view library_suffix = ".so";
constexpr const char* abi_symbol = "kestrum_plugin_abi_v2";
constexpr const char* metadata_symbol = "kestrum_plugin_metadata_v1";

// The libraries themselves may sit in a plug-in directory; they are never plug-ins.
constexpr std::array<std::string_view, 4> core_stems = {"kestrum_parse", "kestrum_geometry",
                                                        "kestrum_geometry_writer", "kestrum_plugin"};

// The text of a plug-in that does not load: what the dynamic loader said about its last failure on
// this thread, which names the file, or `otherwise` when it said nothing.
std::string loader_reason(const std::string& otherwise) {
    const char* const reason = dlerror();
    return "Failed to load plug-in: " + (reason != nullptr ? std::string(reason) : otherwise);
}

// The function `name` of an open library.
template <typename Function>
Function& entry_point(const boost::dll::shared_library& library, const char* name, const fs::path& path) {
    dlerror();
    void* const address = dlsym(library.native(), name);
    if (address == nullptr) {
        throw impl::loader_error(std::make_error_code(std::errc::invalid_seek),
                                 loader_reason(path.string() + ": undefined symbol: " + name));
    }
    return *reinterpret_cast<Function*>(address);
}

// ASCII rules only: a host's global locale must not change which files are plug-ins.
char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_upper(x) == ascii_upper(y); });
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && iequal(s.substr(0, prefix.size()), prefix);
}

bool iends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && iequal(s.substr(s.size() - suffix.size()), suffix);
}

std::string decorated_basename(const std::string& name) {
    return istarts_with(name, name_prefix) ? name : std::string(name_prefix) + name;
}

// Plug-in names may come from files being read; one that could leave the search directory or be cut
// short by the operating system is simply not a plug-in name.
bool is_plain_name(std::string_view name) { return name.find_first_of(std::string_view("/\\\0", 3)) == name.npos; }

// Nor is one longer than any file name can be: asking the file system about it would fail with an
// error rather than find nothing.
bool fits_a_file_name(std::string_view file_name) { return file_name.size() <= NAME_MAX; }

void sort_unique(std::vector<fs::path>& paths) {
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

} // namespace

void manager::add_search_path(const fs::path& path) { search_paths_.push_back(path); }

const std::vector<fs::path>& manager::search_paths() const { return search_paths_; }

std::vector<fs::path> manager::discover(const std::string& prefix) const {
    const kestrum::impl::library_call call;
    const std::string decorated = decorated_basename(prefix);
    std::vector<fs::path> found;
    for (const fs::path& directory : search_paths_) {
        if (!fs::is_directory(directory)) {
            continue;
        }
        for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
            if (!entry.is_regular_file()) {
                continue;
            }
            const std::string name = entry.path().filename().string();
            if (!iends_with(name, library_suffix)) {
                continue;
            }
            const std::string_view stem = std::string_view(name).substr(0, name.size() - library_suffix.size());
            if (std::any_of(core_stems.begin(), core_stems.end(),
                            [&](std::string_view core) { return iequal(stem, core); })) {
                continue;
            }
            if (istarts_with(stem, decorated)) {
                found.push_back(directory / name);
            }
        }
    }
    sort_unique(found);
    return found;
}

std::vector<fs::path> manager::discover_exact(const std::string& basename) const {
    const kestrum::impl::library_call call;
    std::vector<fs::path> found;
    const std::string name = decorated_basename(basename) + std::string(library_suffix);
    if (!is_plain_name(basename) || !fits_a_file_name(name)) {
        return found;
    }
    for (const fs::path& directory : search_paths_) {
        if (!fs::is_directory(directory)) {
            continue;
        }
        fs::path candidate = directory / name;
        if (fs::is_regular_file(candidate)) {
            found.push_back(std::move(candidate));
        }
    }
    sort_unique(found);
    return found;
}

module manager::load(const fs::path& path) const {
    const kestrum::impl::library_call call;
    // Held by a shared pointer from the start, so that every failure below closes the library again.
    auto library = std::make_shared<boost::dll::shared_library>();
    std::error_code refused;
    library->load(path, refused);
    if (refused) {
        throw impl::loader_error(refused, loader_reason(path.string() + ": cannot be opened"));
    }
    if (!library->has(abi_symbol)) {
        throw std::runtime_error("Incompatible plugin ABI: expected kestrum_plugin_abi_v2 in " + path.string());
    }
    // The build record is checked before any other code of the plug-in is called.
    validate_abi(library->get<abi_info()>(abi_symbol)());
    auto record = std::make_shared<module::data>();
    record->meta = entry_point<metadata()>(*library, metadata_symbol, path)();
    record->path = path;
    record->library = std::move(library);
    return module(std::move(record));
}

} // namespace kestrum::plugin
