#pragma once

// The process-wide registry of schema mappings, filled by mapping plug-ins and loading the
// plug-in of a schema on first use.

#include "kestrum/abstract_mapping.h"
#include "kestrum/plugin.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace kestrum {
class file;
class logger;
} // namespace kestrum

namespace kestrum::geom::impl {

class mapping_registry;
// Binds every entry of `from` into `to` as `from` holds it: what a mapping plug-in's entry point
// bound once reaches each registry that loads the plug-in.
void bind_mapping_entries(const mapping_registry& from, mapping_registry& to);

class mapping_registry {
public:
    using factory_function = std::function<abstract_mapping*(kestrum::file*, geom::settings&, kestrum::logger&)>;
    // What a mapping plug-in's registration entry point holds.
    using registration_function = void (*)(mapping_registry&, const kestrum::plugin::module&);

    struct entry {
        kestrum::plugin::module module;
        factory_function factory;
    };

    // Binds the factory under the lower-cased schema name, replacing an earlier bind. A module
    // without metadata id is replaced by one describing the schema's mapping.
    void bind(const std::string& schema, factory_function factory, const kestrum::plugin::module& module);
    bool has(const std::string& schema) const;
    // A new mapping (caller owns) for the file's schema, its settings initialised; loads the
    // schema's plug-in when nothing is bound for it. Without a file, throws kestrum::exception.
    abstract_mapping* construct(kestrum::file* file, geom::settings& settings, kestrum::logger& logger);

private:
    friend void bind_mapping_entries(const mapping_registry& from, mapping_registry& to);

    // Held only while entries are read or changed, never while a plug-in's code runs: an entry point
    // or a factory may construct kernels and mappings, on this thread or another.
    mutable std::mutex mutex_;
    std::map<std::string, entry> entries_;
};

mapping_registry& mapping_registry_instance();

// A stateless front of the process-wide registry, for mappings linked into the host.
class mapping_factory_implementation {
public:
    mapping_factory_implementation();

    void bind(const std::string& schema, mapping_registry::factory_function factory);
    abstract_mapping* construct(kestrum::file* file, geom::settings& settings, kestrum::logger& logger);
};

mapping_factory_implementation& mapping_implementations();

const char* mapping_plugin_registration_symbol();
kestrum::plugin::metadata mapping_plugin_metadata(const std::string& schema);
std::filesystem::path mapping_plugin_directory();

// Loads every mapping plug-in that can be found. A mapping plug-in's entry point runs once, never on
// two threads at once, and its library stays loaded from then on; a registry that loads the plug-in
// again is given what the entry point bound, or what it threw, thrown again.
void load_mapping_plugins(mapping_registry& registry);
// Loads the plug-in of one schema, as load_mapping_plugins() loads each; true when it was found and
// registered.
bool load_mapping_plugin(mapping_registry& registry, const std::string& schema);

} // namespace kestrum::geom::impl
