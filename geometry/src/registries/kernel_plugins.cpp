#include "registries/kernel_plugins.h"

#include <boost/dll/shared_library.hpp>

#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace kestrum::geom::impl {

namespace {

std::recursive_mutex plugin_mutex;

// A plug-in whose entry point has run: its module, which keeps the library loaded, and what it bound.
struct registered_plugin {
    plugin::module module;
    kernels::kernel_registry bound;
};

// Keyed by the library's handle, which names one loaded library whatever path opened it. Entries
// own their records, so a record stays where it is while the map grows under a running entry point.
std::map<void*, std::unique_ptr<registered_plugin>>& registered() {
    static std::map<void*, std::unique_ptr<registered_plugin>> plugins;
    return plugins;
}

} // namespace

std::recursive_mutex& kernel_plugin_mutex() { return plugin_mutex; }

const kernels::kernel_registry& kernel_plugin_bindings(const plugin::module& module) {
    const std::lock_guard lock(plugin_mutex);
    auto& plugins = registered();
    void* const handle = module.library().native();
    if (const auto found = plugins.find(handle); found != plugins.end()) {
        return found->second->bound;
    }
    const auto entry_point = module.library().get<kernels::kernel_registry::registration_function>(
        kernels::kernel_plugin_registration_symbol());
    // Recorded before it runs, so that a kernel it constructs finds it instead of running it again.
    registered_plugin& record = *plugins.emplace(handle, std::make_unique<registered_plugin>()).first->second;
    record.module = module;
    try {
        entry_point(record.bound, module);
    } catch (...) {
        plugins.erase(handle);
        throw;
    }
    return record.bound;
}

void bind_kernel_entries(const kernels::kernel_registry& from, kernels::kernel_registry& to) {
    // Copied out first: holding both registries' locks at once could meet another copy the other way.
    std::vector<kernels::kernel_registry::entry> entries;
    {
        const std::lock_guard lock(from.mutex_);
        for (const auto& [key, e] : from.entries_) {
            entries.push_back(e);
        }
    }
    for (const auto& e : entries) {
        to.bind(e.info, e.factory, e.module);
    }
}

} // namespace kestrum::geom::impl
