#pragma once

// Finding and loading serializer plug-ins. Unlike kernels and trees, a serializer plug-in that
// fails to load is logged and skipped: one broken writer must not keep the others from a host.

#include "kestrum/plugin.h"
#include "registries/plugin_registration.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kestrum::serializers::impl {

// A manager searching the configured folders, or the default chain starting at default_dir() and
// after it the folder "serializers/<last component of default_dir()>" two levels up, when that
// exists.
plugin::manager serializer_plugin_manager(std::filesystem::path (*default_dir)());

// The module of the file; a failure to load it is logged as an Error on the root logger and gives
// nothing.
std::optional<plugin::module> load_or_log(const plugin::manager& m, const std::filesystem::path& path);

// Every plug-in file beginning with the prefix, loaded (failures logged and skipped), those of the
// kind registered into `registry`.
template <class Registry>
void load_plugins_of_kind_logged(Registry& registry, const plugin::manager& m, const std::string& prefix, int kind,
                                 const char* symbol) {
    for (const auto& path : m.discover(prefix)) {
        const auto module = load_or_log(m, path);
        if (module && module->meta().kind == kind) {
            geom::impl::register_plugin(registry, *module, symbol);
        }
    }
}

// Loads the plug-in files of exactly the identifier in turn (failures logged and skipped) and
// registers the first whose metadata `fits`; false when none does.
template <class Registry, class Fits>
bool register_first_fitting(Registry& registry, const plugin::manager& m, const std::string& id, const char* symbol,
                            Fits fits) {
    for (const auto& path : m.discover_exact(id)) {
        const auto module = load_or_log(m, path);
        if (module && fits(module->meta())) {
            geom::impl::register_plugin(registry, *module, symbol);
            return true;
        }
    }
    return false;
}

// Lets every plug-in of the kind register into a fresh registry of its own and hands each such
// registry to `visit`. The registries and their modules are released afterwards.
template <class Registry, class Visit>
void visit_plugin_registries(const plugin::manager& m, const std::string& prefix, int kind, const char* symbol,
                             Visit visit) {
    for (const auto& path : m.discover(prefix)) {
        const auto module = load_or_log(m, path);
        if (!module || module->meta().kind != kind) {
            continue;
        }
        Registry scratch;
        geom::impl::register_plugin(scratch, *module, symbol);
        visit(static_cast<const Registry&>(scratch));
    }
}

} // namespace kestrum::serializers::impl
