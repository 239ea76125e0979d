#include "kestrum/kernel_registry.h"

#include "kernel/hybrid_model.h"
#include "kestrum/exception.h"
#include "kestrum/hybrid_kernel.h"
#include "registries/kernel_plugins.h"
#include "registries/plugin_bindings.h"
#include "registries/plugin_names.h"
#include "registries/plugin_registration.h"
#include "kestrum/library_call.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

namespace kestrum::geom::kernels {

namespace {

constexpr const char* plugin_prefix = "geometry_kernel_";
constexpr const char* hybrid_prefix = "hybrid-";

// The component names of every hybrid name constructed so far, guarded by the plug-in entry lock.
// The components are made without it: their factories are the host's or a plug-in's code, which may
// construct a kernel in turn, on this thread or another.
std::map<std::string, std::vector<std::string>> hybrid_splits;

// The component names remembered for a hybrid name, if any; the caller holds the plug-in entry lock.
std::optional<std::vector<std::string>> remembered_split(const std::string& lower) {
    const auto cached = hybrid_splits.find(lower);
    if (cached == hybrid_splits.end()) {
        return std::nullopt;
    }
    return cached->second;
}

void register_plugin(kernel_registry& registry, const plugin::module& module) {
    impl::bind_kernel_entries(impl::kernel_plugin_bindings(module), registry);
}

std::vector<std::string> lower_names(const kernel_registry& registry) {
    std::vector<std::string> names;
    for (const auto& info : registry.kernels()) {
        names.push_back(impl::ascii_lower(info.name));
    }
    return names;
}

// A kernel name that a component of a hybrid name may be, with the plug-in that offers it when it
// is not registered yet.
struct candidate {
    std::string name;
    std::optional<plugin::module> module;
};

// A kernel plug-in whose entry point threw: it serves no name, and its failure is kept for a
// component that only it could have been.
struct broken_plugin {
    // Its id after the prefix: the kernel name it is found by, lower-cased and without hyphens.
    std::string stem;
    std::exception_ptr failure;
};

struct component_candidates {
    std::vector<candidate> found;
    std::vector<broken_plugin> broken;
};

std::string without_hyphens(std::string name) {
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return name;
}

// The registered kernels, then the kernels every loadable plug-in binds, in that order. A plug-in that
// cannot be loaded is passed over, as is one whose entry point throws: either concerns only a name it
// would have served.
component_candidates candidates_of(const kernel_registry& registry) {
    component_candidates c;
    for (auto& name : lower_names(registry)) {
        c.found.push_back({std::move(name), std::nullopt});
    }
    const plugin::manager m = impl::plugin_manager(&kernel_plugin_directory);
    for (const auto& path : m.discover(plugin_prefix)) {
        plugin::module module;
        try {
            module = m.load(path);
        } catch (const std::exception&) {
            continue;
        }
        if (module.meta().kind != plugin::kernel) {
            continue;
        }
        const kernel_registry* bound = nullptr;
        try {
            bound = &impl::kernel_plugin_bindings(module);
        } catch (const std::exception&) {
            const std::string& id = module.meta().id;
            if (id.rfind(plugin_prefix, 0) == 0) {
                c.broken.push_back({without_hyphens(impl::ascii_lower(id.substr(std::string(plugin_prefix).size()))),
                                    std::current_exception()});
            }
            continue;
        }
        for (auto& name : lower_names(*bound)) {
            c.found.push_back({std::move(name), module});
        }
    }
    return c;
}

// When a broken plug-in could have been the kernel that `rest` begins with, its failure is what went
// wrong. A plug-in is found by its kernel's name without hyphens, and a component ends at a '-' or
// at the end of the name.
void throw_failure_of_plugin_for(const std::vector<broken_plugin>& broken, const std::string& rest) {
    for (std::size_t end = 1; end <= rest.size(); ++end) {
        if (end < rest.size() && rest[end] != '-') {
            continue;
        }
        const std::string stem = without_hyphens(rest.substr(0, end));
        for (const auto& b : broken) {
            if (!stem.empty() && b.stem == stem) {
                std::rethrow_exception(b.failure);
            }
        }
    }
}

// The longest candidate that `rest` begins with; the first of equal length wins.
const candidate* longest_prefix(const std::vector<candidate>& candidates, const std::string& rest) {
    const candidate* best = nullptr;
    for (const auto& c : candidates) {
        if (!c.name.empty() && rest.compare(0, c.name.size(), c.name) == 0 &&
            (!best || c.name.size() > best->name.size())) {
            best = &c;
        }
    }
    return best;
}

// The component names of a hybrid name; `lower` begins with "hybrid". Loads the plug-ins of
// components that are not registered yet. The caller holds the plug-in entry lock.
std::vector<std::string> split_hybrid(kernel_registry& registry, const std::string& name, const std::string& lower) {
    std::vector<std::string> names;
    std::string rest = lower.substr(std::string(hybrid_prefix).size() - 1);
    while (!rest.empty()) {
        if (rest.front() != '-') {
            throw kestrum::exception("Invalid hybrid kernel " + name);
        }
        rest.erase(0, 1);
        const component_candidates candidates = candidates_of(registry);
        const candidate* best = longest_prefix(candidates.found, rest);
        if (!best) {
            throw_failure_of_plugin_for(candidates.broken, rest);
            throw kestrum::exception("Invalid hybrid kernel; no match for prefix of " + rest);
        }
        if (best->module && !registry.has(best->name)) {
            register_plugin(registry, *best->module);
        }
        names.push_back(best->name);
        rest.erase(0, best->name.size());
    }
    return names;
}

std::unique_ptr<abstract_kernel> make_hybrid(kernel_registry& registry, const std::vector<std::string>& names,
                                             kestrum::file* file, const std::string& name, geom::settings& settings,
                                             kestrum::logger& logger) {
    std::vector<std::unique_ptr<abstract_kernel>> components;
    for (const auto& component : names) {
        components.push_back(registry.create(component, file, settings, logger));
    }
    for (std::size_t i = 0; i < components.size(); ++i) {
        components[i]->first_in_chain = i == 0;
        components[i]->last_in_chain = i + 1 == components.size();
    }
    return std::make_unique<hybrid_kernel>(name, file, settings, std::move(components), logger);
}

} // namespace

void kernel_registry::bind(const kernel_info& info, factory_function factory, const plugin::module& module) {
    const std::lock_guard lock(mutex_);
    entry& e = entries_[impl::ascii_lower(info.name)];
    e.module = module;
    e.info = info;
    e.factory = std::move(factory);
}

bool kernel_registry::has(const std::string& name) const {
    const std::lock_guard lock(mutex_);
    return entries_.count(impl::ascii_lower(name)) != 0;
}

std::unique_ptr<abstract_kernel> kernel_registry::create(const std::string& name, kestrum::file* file,
                                                         geom::settings& settings, kestrum::logger& logger) const {
    const kestrum::impl::library_call call;
    factory_function factory;
    {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(impl::ascii_lower(name));
        if (found == entries_.end()) {
            throw kestrum::exception("No geometry kernel registered for " + name);
        }
        factory = found->second.factory;
    }
    return std::unique_ptr<abstract_kernel>(factory(file, settings, logger));
}

std::vector<kernel_info> kernel_registry::kernels() const {
    const std::lock_guard lock(mutex_);
    std::vector<kernel_info> infos;
    for (const auto& [key, e] : entries_) {
        infos.push_back(e.info);
    }
    return infos;
}

kernel_registry& kernel_registry_instance() {
    static kernel_registry instance;
    return instance;
}

const char* kernel_plugin_registration_symbol() { return "kestrum_register_kernel_plugin_v1"; }

plugin::metadata kernel_plugin_metadata(const std::string& name) {
    return plugin::metadata{plugin::kernel, plugin_prefix + name, "", ""};
}

std::filesystem::path kernel_plugin_directory() {
    return plugin::module_directory(reinterpret_cast<const void*>(&kernel_plugin_directory));
}

void load_kernel_plugins(kernel_registry& registry) {
    const kestrum::impl::library_call call;
    const std::lock_guard lock(impl::plugin_entry_mutex());
    const plugin::manager m = impl::plugin_manager(&kernel_plugin_directory);
    for (const auto& path : m.discover(plugin_prefix)) {
        const plugin::module module = m.load(path);
        if (module.meta().kind == plugin::kernel) {
            register_plugin(registry, module);
        }
    }
}

bool load_kernel_plugin(kernel_registry& registry, const std::string& name) {
    const kestrum::impl::library_call call;
    if (!impl::usable_as_plugin_name(name)) {
        return false;
    }
    const std::lock_guard lock(impl::plugin_entry_mutex());
    const plugin::manager m = impl::plugin_manager(&kernel_plugin_directory);
    const std::string wanted = plugin_prefix + without_hyphens(impl::ascii_lower(name));
    for (const auto& path : m.discover_exact(wanted)) {
        const plugin::module module = m.load(path);
        if (module.meta().kind == plugin::kernel && module.meta().id == wanted) {
            register_plugin(registry, module);
            return registry.has(name);
        }
    }
    return false;
}

std::unique_ptr<abstract_kernel> construct(kestrum::file* file, const std::string& name, geom::settings& settings,
                                           kestrum::logger& logger) {
    const kestrum::impl::library_call call;
    kernel_registry& registry = kernel_registry_instance();
    const std::string lower = impl::ascii_lower(name);
    const bool hybrid = lower.rfind(hybrid_prefix, 0) == 0;
    // Entries are never removed: a kernel found registered needs no lock, and waits on no parse.
    if (!hybrid && registry.has(lower)) {
        return registry.create(lower, file, settings, logger);
    }
    // Said before any plug-in is looked for: whatever the components, the chain could not be built.
    if (hybrid && !registry.has(lower)) {
        impl::hybrid_kernel_model(file);
    }
    // A hybrid name's components; none for a kernel of that name.
    std::vector<std::string> names;
    bool remembered = false;
    {
        // Looking the name up and loading its plug-in are one step, so that threads constructing the
        // same new name at once load its plug-in once.
        const std::lock_guard lock(impl::plugin_entry_mutex());
        if (const auto split = hybrid ? remembered_split(lower) : std::nullopt) {
            names = *split;
            remembered = true;
        } else {
            if (!registry.has(lower)) {
                load_kernel_plugin(registry, lower);
            }
            if (!registry.has(lower)) {
                if (!hybrid) {
                    throw kestrum::exception("No geometry kernel registered for " + name);
                }
                names = split_hybrid(registry, name, lower);
            }
        }
    }
    if (names.empty()) {
        return registry.create(lower, file, settings, logger);
    }
    auto kernel = make_hybrid(registry, names, file, name, settings, logger);
    if (!remembered) {
        // Only a split whose kernel could be made is remembered.
        const std::lock_guard lock(impl::plugin_entry_mutex());
        hybrid_splits.emplace(lower, std::move(names));
    }
    return kernel;
}

} // namespace kestrum::geom::kernels
