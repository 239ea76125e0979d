#pragma once

// Loading the plug-ins of a geometry registry and calling their registration entry points. Each
// registry type names the function its plug-ins export as `registration_function`.

#include "kestrum/plugin.h"

#include <boost/dll/shared_library.hpp>

#include <filesystem>
#include <string>

namespace kestrum::geom::impl {

// A manager searching the configured folders, or the default chain starting at default_dir().
inline plugin::manager plugin_manager(std::filesystem::path (*default_dir)()) {
    plugin::manager m;
    plugin::add_search_paths_or_default(m, default_dir);
    return m;
}

// Calls the entry point that the plug-in exports under `symbol` with the registry and its own module.
template <class Registry>
void register_plugin(Registry& registry, const plugin::module& module, const char* symbol) {
    module.library().template get<typename Registry::registration_function>(symbol)(registry, module);
}

// Loads every plug-in file of the manager's folders that begins with the prefix (errors pass to the
// caller) and registers those of the kind.
template <class Registry>
void load_plugins_of_kind(Registry& registry, const plugin::manager& m, const std::string& prefix, int kind,
                          const char* symbol) {
    for (const auto& path : m.discover(prefix)) {
        const plugin::module module = m.load(path);
        if (module.meta().kind == kind) {
            register_plugin(registry, module, symbol);
        }
    }
}

} // namespace kestrum::geom::impl
