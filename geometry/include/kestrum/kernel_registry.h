#pragma once

// The process-wide registry of geometry kernels, filled by kernel plug-ins, and the construction
// of a kernel from the name a user chose, chains of kernels ("hybrid-a-b") included.

#include "kestrum/abstract_kernel.h"
#include "kestrum/plugin.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrum {
class file;
}

namespace kestrum::geom {
namespace kernels {
class kernel_registry;
}

namespace impl {
// Binds every entry of `from` into `to` as `from` holds it: what a kernel plug-in's entry point
// bound once reaches each registry that loads the plug-in this way.
void bind_kernel_entries(const kernels::kernel_registry& from, kernels::kernel_registry& to);
} // namespace impl
} // namespace kestrum::geom

namespace kestrum::geom::kernels {

struct kernel_info {
    // As the plug-in spells it.
    std::string name;
    // Stored and reported unchanged.
    bool flag = false;
};

class kernel_registry {
public:
    using factory_function = std::function<abstract_kernel*(kestrum::file*, geom::settings&, kestrum::logger&)>;
    // What a kernel plug-in's registration entry point holds.
    using registration_function = void (*)(kernel_registry&, const kestrum::plugin::module&);

    struct entry {
        kestrum::plugin::module module;
        kernel_info info;
        factory_function factory;
    };

    // Binds under the lower-cased name, replacing an earlier bind.
    void bind(const kernel_info& info, factory_function factory, const kestrum::plugin::module& module);
    bool has(const std::string& name) const;
    // A new kernel from the factory bound under the lower-cased name.
    std::unique_ptr<abstract_kernel> create(const std::string& name, kestrum::file* file, geom::settings& settings,
                                            kestrum::logger& logger) const;
    // Every entry's info, by key.
    std::vector<kernel_info> kernels() const;

private:
    friend void impl::bind_kernel_entries(const kernel_registry& from, kernel_registry& to);

    // Held only to read or change the entries, never while a plug-in's code runs.
    mutable std::mutex mutex_;
    std::map<std::string, entry> entries_;
};

kernel_registry& kernel_registry_instance();

const char* kernel_plugin_registration_symbol();
kestrum::plugin::metadata kernel_plugin_metadata(const std::string& name);
std::filesystem::path kernel_plugin_directory();

// Loads every kernel plug-in that can be found. A kernel plug-in's entry point runs once, never on
// two threads at once, and its library stays loaded from then on; a registry that loads the plug-in
// again is given what the entry point bound, or what it threw, thrown again.
void load_kernel_plugins(kernel_registry& registry);
// Loads the plug-in "geometry_kernel_" + the name lower-cased without hyphens; true when the
// registry then has the name.
bool load_kernel_plugin(kernel_registry& registry, const std::string& name);

// The kernel of that name; a name beginning "hybrid-" (any case) chains the kernels named after it.
std::unique_ptr<abstract_kernel> construct(kestrum::file* file, const std::string& name, geom::settings& settings,
                                           kestrum::logger& logger);

} // namespace kestrum::geom::kernels
