#include "registries/serializer_plugins.h"

#include "kestrum/logger.h"

namespace kestrum::serializers::impl {

plugin::manager serializer_plugin_manager(std::filesystem::path (*default_dir)()) {
    plugin::manager m;
    const std::filesystem::path d = plugin::add_search_paths_or_default(m, default_dir);
    if (d.empty()) {
        return m;
    }
    // An installation may keep its writers apart from the other plug-ins, in a "serializers"
    // folder beside the library folder.
    const std::filesystem::path e = d.parent_path().parent_path() / "serializers" / d.filename();
    std::error_code error;
    if (e != d && std::filesystem::exists(e, error)) {
        m.add_search_path(e);
    }
    return m;
}

std::optional<plugin::module> load_or_log(const plugin::manager& m, const std::filesystem::path& path) {
    try {
        return m.load(path);
    } catch (const std::exception& e) {
        kestrum::logger::root().message(kestrum::logger::error, e, express::base());
        return std::nullopt;
    }
}

} // namespace kestrum::serializers::impl
