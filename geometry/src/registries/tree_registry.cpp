/*
 * Keeps tree factories under lower-cased names and creates trees from them. The free construct
 * function ties the steps together: it asks the registry for the name, tries a plug-in if the name
 * is unbound, and then creates the tree or throws. A plug-in's entry point binds straight into the
 * registry it is loaded for, with no copy in between.
 */
#include "kestrum/tree_registry.h"

#include "kestrum/exception.h"
#include "registries/plugin_names.h"
#include "registries/plugin_registration.h"
#include "kestrum/library_call.h"

#include <algorithm>

namespace kestrum::geom::trees {

namespace {

constexpr const char* plugin_prefix = "geometry_tree_";

// "A.b" gives "geometry_tree_a_b". Registry keys keep the dot, so "a.b" and "a_b" share a plug-in
// id but are separate entries.
std::string plugin_identifier(const std::string& name) {
    std::string stem = impl::ascii_lower(name);
    std::replace(stem.begin(), stem.end(), '.', '_');
    return plugin_prefix + stem;
}

} // namespace

void tree_registry::bind(const tree_info& info, factory_function factory, const plugin::module& module) {
    // The module is stored beside the factory because it keeps the library loaded that the
    // factory's code may live in. Binding a name again replaces the whole entry.
    entries_[impl::ascii_lower(info.name)] = entry{module, info, std::move(factory)};
}

bool tree_registry::has(const std::string& name) const { return entries_.count(impl::ascii_lower(name)) != 0; }

std::unique_ptr<tree> tree_registry::create(const std::string& name) const {
    const kestrum::impl::library_call call;
    const auto found = entries_.find(impl::ascii_lower(name));
    if (found == entries_.end()) {
        throw kestrum::exception("No geometry tree registered for " + name);
    }
    // The factory's result is owned by the caller from here on. No plug-in is loaded on this path,
    // so an unbound name has already thrown above.
    return std::unique_ptr<tree>(found->second.factory());
}

std::vector<tree_info> tree_registry::trees() const {
    std::vector<tree_info> infos;
    for (const auto& [key, e] : entries_) {
        infos.push_back(e.info);
    }
    return infos;
}

tree_registry& tree_registry_instance() {
    static tree_registry instance;
    return instance;
}

std::unique_ptr<tree> construct(const std::string& name) {
    const kestrum::impl::library_call call;
    tree_registry& registry = tree_registry_instance();
    if (!registry.has(name)) {
        // A false result needs no handling, since create throws for a name that is still unbound.
        load_tree_plugin(registry, name);
    }
    return registry.create(name);
}

const char* tree_plugin_registration_symbol() { return "kestrum_register_tree_plugin_v1"; }

plugin::metadata tree_plugin_metadata(const std::string& name) {
    return plugin::metadata{plugin::tree, plugin_identifier(name), "", ""};
}

std::filesystem::path tree_plugin_directory() {
    return plugin::module_directory(reinterpret_cast<const void*>(&tree_plugin_directory));
}

bool load_tree_plugin(tree_registry& registry, const std::string& name) {
    const kestrum::impl::library_call call;
    if (!impl::usable_as_plugin_name(name)) {
        return false;
    }
    const std::string wanted = plugin_identifier(name);
    const plugin::manager m = impl::plugin_manager(&tree_plugin_directory);
    for (const auto& path : m.discover_exact(wanted)) {
        const plugin::module module = m.load(path);
        // Tree metadata is told apart by its id, which must equal the lower-cased, underscored
        // form exactly.
        if (module.meta().kind == plugin::tree && module.meta().id == wanted) {
            impl::register_plugin(registry, module, tree_plugin_registration_symbol());
            // Registering does not prove that this name was bound: a plug-in found for "a.b" may
            // have bound only "a_b", so the registry is asked again.
            return registry.has(name);
        }
    }
    return false;
}

void load_tree_plugins(tree_registry& registry) {
    const kestrum::impl::library_call call;
    impl::load_plugins_of_kind(registry, impl::plugin_manager(&tree_plugin_directory), plugin_prefix, plugin::tree,
                               tree_plugin_registration_symbol());
}

} // namespace kestrum::geom::trees
