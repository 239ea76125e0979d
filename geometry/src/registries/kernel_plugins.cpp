#include "registries/kernel_plugins.h"

#include "registries/plugin_bindings.h"

#include <vector>

namespace kestrum::geom::impl {

const kernels::kernel_registry& kernel_plugin_bindings(const plugin::module& module) {
    return plugin_bindings<kernels::kernel_registry>(module, kernels::kernel_plugin_registration_symbol());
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
