#pragma once

// The process-wide registry of spatial-tree backends, filled by tree plug-ins; a backend that is
// not registered yet is loaded from its plug-in when a tree is constructed by name.
//
// The registry takes no lock: bind and load before it is shared between threads.

#include "kestrum/plugin.h"
#include "kestrum/tree.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::geom::trees {

struct tree_info {
    // As the plug-in spells it.
    std::string name;
};

class tree_registry {
public:
    using factory_function = std::function<tree*()>;
    // What a tree plug-in's registration entry point holds.
    using registration_function = void (*)(tree_registry&, const kestrum::plugin::module&);

    struct entry {
        kestrum::plugin::module module;
        tree_info info;
        factory_function factory;
    };

    // Binds under the lower-cased name, replacing an earlier bind.
    void bind(const tree_info& info, factory_function factory, const kestrum::plugin::module& module);
    // Neither loads a plug-in.
    bool has(const std::string& name) const;
    std::unique_ptr<tree> create(const std::string& name) const;
    // Every entry's info, by key.
    std::vector<tree_info> trees() const;

private:
    std::map<std::string, entry> entries_;
};

tree_registry& tree_registry_instance();

// A tree of the backend of that name, loading its plug-in when it is not registered yet.
std::unique_ptr<tree> construct(const std::string& name);

const char* tree_plugin_registration_symbol();
// What the plug-in of a backend name reports: its identifier is "geometry_tree_" + the name
// lower-cased with every "." turned into "_".
kestrum::plugin::metadata tree_plugin_metadata(const std::string& name);
std::filesystem::path tree_plugin_directory();
// Loads the plug-in of one backend name; true when the registry then has the name. Loader errors
// pass to the caller.
bool load_tree_plugin(tree_registry& registry, const std::string& name);
// Loads every tree plug-in that can be found, whatever its identifier.
void load_tree_plugins(tree_registry& registry);

} // namespace kestrum::geom::trees
