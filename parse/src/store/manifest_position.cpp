#include "store/manifest_position.h"

#include "kestrum/library_call.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace kestrum::impl {

std::optional<manifest_position> manifest_position_of(const std::string& directory) {
    namespace fs = std::filesystem;
    // CURRENT holds the manifest's name on a line of its own; a writer replaces it whole. The stream
    // closes its file in its destructor, where a cancellation must not take effect: the few bytes
    // are read with cancellation held off.
    const held_cancellation held;
    std::ifstream current(fs::path(directory) / "CURRENT");
    std::string manifest;
    if (!std::getline(current, manifest) || manifest.empty() || manifest.find('/') != std::string::npos) {
        return std::nullopt;
    }
    std::error_code error;
    const std::uintmax_t size = fs::file_size(fs::path(directory) / manifest, error);
    if (error) {
        return std::nullopt;
    }
    return manifest_position{manifest, size};
}

} // namespace kestrum::impl
