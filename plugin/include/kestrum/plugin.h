#pragma once

#include "kestrum/config.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace boost::dll {
class shared_library;
}

namespace kestrum::plugin {

// What a plug-in serves; the values of `metadata::kind`.
enum plugin_kind : int {
    parse_schema = 0,
    mapping = 1,
    kernel = 2,
    tree = 3,
    document_serializer = 4,
    geometry_serializer = 5,
    opencascade_geometry_ifc_writer = 6,
    linework_processing = 7,
};

// The loader's own name of a kind; "unknown" for any other value.
const char* plugin_kind_name(int kind);

// What a plug-in provides.
struct metadata {
    int kind = plugin_kind::kernel;
    std::string id;
    std::string schema;
    std::string format;
};

// How a plug-in or the host was built.
struct abi_info {
    std::uint32_t api = 0;
    std::uint32_t pointer_size = 0;
    bool debug = false;
    bool safe_instance = false;
    std::string compiler;
    std::string compiler_version;
    std::string library_version;
};

// The host's build record, with the given "safe instance" flag.
abi_info host_abi(bool safe_instance);

namespace impl {

// The build record of the code that includes this header, made where it is compiled: the host library
// reports its own through host_abi, and every plug-in reports its own from its entry point, so that a
// plug-in built otherwise than the host is refused.
inline abi_info compiled_abi(bool safe_instance) {
    abi_info info;
    info.api = 2;
    info.pointer_size = sizeof(void*);
    info.debug = KESTRUM_ABI_DEBUG != 0;
    info.safe_instance = safe_instance;
#if defined(__clang__)
    info.compiler = "clang";
    info.compiler_version = std::to_string(__clang_major__) + "." + std::to_string(__clang_minor__) + "." +
                            std::to_string(__clang_patchlevel__);
#else
    info.compiler = "gcc";
    info.compiler_version = std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) + "." +
                            std::to_string(__GNUC_PATCHLEVEL__);
#endif
    info.library_version = KESTRUM_LIBRARY_VERSION;
    return info;
}

} // namespace impl

// Returns when the plug-in was built like the host; otherwise throws std::runtime_error naming every field.
void validate_abi(const abi_info& plugin);

// A shared handle to one plug-in, or to code linked into the host. Copies share one record; an opened
// library stays loaded while any copy lives.
class module {
public:
    struct data {
        kestrum::plugin::metadata meta;
        std::filesystem::path path;
        std::shared_ptr<boost::dll::shared_library> library;
    };

    module();
    explicit module(const kestrum::plugin::metadata& meta);
    explicit module(std::shared_ptr<data> record);

    static module builtin(const kestrum::plugin::metadata& meta);

    const kestrum::plugin::metadata& meta() const;
    const std::filesystem::path& path() const;
    bool is_dynamic() const;
    bool is_loaded() const;
    const boost::dll::shared_library& library() const;

private:
    std::shared_ptr<data> data_;
};

// An ordered list of directories in which plug-in files are looked for. Plug-in files are named
// "kestrum_" + a registry's prefix + the plug-in's name + ".so"; names given without the leading
// "kestrum_" get it put in front.
class manager {
public:
    manager() = default;

    // Appends a directory, unchecked; duplicates and missing directories are allowed.
    void add_search_path(const std::filesystem::path& path);
    const std::vector<std::filesystem::path>& search_paths() const;

    // Every plug-in file whose name begins with the prefix (case-insensitively), sorted by path, each once.
    std::vector<std::filesystem::path> discover(const std::string& prefix) const;
    // The plug-in file of exactly that name in each directory that has it, sorted by path, each once.
    std::vector<std::filesystem::path> discover_exact(const std::string& basename) const;
    // Opens the file, checks its build record, reads its metadata; the library is closed again on failure.
    module load(const std::filesystem::path& path) const;

private:
    std::vector<std::filesystem::path> search_paths_;
};

// The process-wide directories that replace every registry's default search chain when set.
void set_search_paths(const std::vector<std::string>& paths);
std::vector<std::string> search_paths();
void clear_search_paths();

// Adds the configured directories to `m` and returns an empty path; when none are configured, adds the
// default chain that starts at default_dir() and returns that directory.
std::filesystem::path add_search_paths_or_default(manager& m, std::filesystem::path (*default_dir)());

// The directory of the loaded image that contains `address`.
std::filesystem::path module_directory(const void* address);

} // namespace kestrum::plugin
