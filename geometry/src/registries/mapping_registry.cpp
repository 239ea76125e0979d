/*
 * Builds the mapping for a model from its schema name, loading a plug-in when no factory is bound
 * for that schema yet. The construct method looks the lower-cased name up, and on a miss takes the
 * plug-in lock, looks again, loads and looks a last time. A plug-in's entry point binds into a
 * registry kept for its library, and those entries are then copied into the one being filled. The
 * plug-in lock comes before the registry's own mutex, which is released before a factory or entry
 * point runs.
 */
#include "kestrum/mapping_registry.h"

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "registries/plugin_bindings.h"
#include "registries/plugin_names.h"
#include "registries/plugin_registration.h"
#include "kestrum/library_call.h"

#include <memory>
#include <optional>

namespace kestrum::geom {

layerset_information::part::~part() = default;

abstract_mapping::~abstract_mapping() = default;

void abstract_mapping::reserved_slot_1() {}
void abstract_mapping::reserved_slot_2() {}
void abstract_mapping::reserved_slot_3() {}

namespace impl {

namespace {

constexpr const char* plugin_prefix = "geometry_mapping_";

// The entry point does not bind into this registry directly: it runs once per library, so a second
// registry loading the same plug-in could only be filled by copying what was bound then.
void register_plugin(mapping_registry& registry, const plugin::module& module) {
    bind_mapping_entries(plugin_bindings<mapping_registry>(module, mapping_plugin_registration_symbol()), registry);
}

} // namespace

void mapping_registry::bind(const std::string& schema, factory_function factory, const plugin::module& module) {
    const std::lock_guard lock(mutex_);
    // The key ignores ASCII case, so binding "AbC" after "abc" replaces the factory and module of
    // the same entry.
    entry& e = entries_[ascii_lower(schema)];
    e.factory = std::move(factory);
    // A module with an empty id is replaced by one made from metadata alone, so that the entry
    // still carries an id derived from its schema.
    e.module = module.meta().id.empty() ? plugin::module(mapping_plugin_metadata(schema)) : module;
}

bool mapping_registry::has(const std::string& schema) const {
    const std::lock_guard lock(mutex_);
    return entries_.count(ascii_lower(schema)) != 0;
}

abstract_mapping* mapping_registry::construct(kestrum::file* file, geom::settings& settings, kestrum::logger& logger) {
    const kestrum::impl::library_call call;
    // The mapping is chosen by the model's schema and reads the model's instances.
    if (file == nullptr) {
        throw kestrum::exception("A mapping needs a model");
    }
    const std::string name = file->schema()->name();
    const std::string key = ascii_lower(name);
    // Gives a copy of the factory, so that it can be called after the lock is released, even if
    // another thread rebinds the schema meanwhile.
    const auto bound_factory = [&]() -> std::optional<factory_function> {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(key);
        return found == entries_.end() ? std::nullopt : std::optional(found->second.factory);
    };
    std::optional<factory_function> factory = bound_factory();
    if (!factory) {
        // Looking the schema up and loading its plug-in are one step, so that threads constructing the
        // first mapping of a schema at once load its plug-in once. The registry's own lock is not held
        // meanwhile: the plug-in's entry point binds into it, and may construct kernels and mappings.
        const std::lock_guard lock(plugin_entry_mutex());
        // A thread that waited for the plug-in lock may find the factory bound by the thread
        // before it, and then skips the load.
        factory = bound_factory();
        if (!factory) {
            // The result is not needed: only a factory bound under this key counts, and a matching
            // plug-in may have bound other schemas. Errors thrown while loading pass to the
            // caller.
            load_mapping_plugin(*this, name);
            factory = bound_factory();
        }
    }
    if (!factory) {
        throw kestrum::exception("No geometry mapping registered for " + key);
    }
    // Owned here until release() hands it to the caller, so an exception that the handler below
    // does not catch still frees the mapping.
    std::unique_ptr<abstract_mapping> mapping((*factory)(file, settings, logger));
    try {
        mapping->initialize_settings();
    } catch (const std::exception& e) {
        // The mapping still works with its settings as they stand.
        logger.message(kestrum::logger::error, "GEO", 400, e.what(), express::base());
        logger.message(kestrum::logger::error, "GEO", 401, "Unable to initialize conversion settings", express::base());
    }
    return mapping.release();
}

mapping_registry& mapping_registry_instance() {
    static mapping_registry instance;
    return instance;
}

// Touching the registry here completes its construction before that of the static factory object,
// so at exit the registry is destroyed after it.
mapping_factory_implementation::mapping_factory_implementation() { mapping_registry_instance(); }

void mapping_factory_implementation::bind(const std::string& schema, mapping_registry::factory_function factory) {
    mapping_registry_instance().bind(schema, std::move(factory), plugin::module(mapping_plugin_metadata(schema)));
}

abstract_mapping* mapping_factory_implementation::construct(kestrum::file* file, geom::settings& settings,
                                                            kestrum::logger& logger) {
    const kestrum::impl::held_cancellation held;
    return mapping_registry_instance().construct(file, settings, logger);
}

mapping_factory_implementation& mapping_implementations() {
    static mapping_factory_implementation instance;
    return instance;
}

const char* mapping_plugin_registration_symbol() { return "kestrum_register_mapping_plugin_v1"; }

// For "AbC" the id is "geometry_mapping_abc" and the schema field "ABC". The lookup by schema
// compares that field in upper case, so the two spellings must stay as they are.
plugin::metadata mapping_plugin_metadata(const std::string& schema) {
    return plugin::metadata{plugin::mapping, plugin_prefix + ascii_lower(schema), ascii_upper(schema), ""};
}

std::filesystem::path mapping_plugin_directory() {
    return plugin::module_directory(reinterpret_cast<const void*>(&mapping_plugin_directory));
}

// A plug-in that fails to load ends the loop with its exception, and those registered before it
// stay bound. Where two plug-ins bind one schema, the later one met replaces the earlier.
void load_mapping_plugins(mapping_registry& registry) {
    const kestrum::impl::library_call call;
    const plugin::manager m = plugin_manager(&mapping_plugin_directory);
    for (const auto& path : m.discover(plugin_prefix)) {
        const plugin::module module = m.load(path);
        if (module.meta().kind == plugin::mapping) {
            register_plugin(registry, module);
        }
    }
}

// True means that a plug-in with the right kind and schema was found and its entries copied, not
// that one of them is for this schema. Files that do not match are loaded and passed over.
bool load_mapping_plugin(mapping_registry& registry, const std::string& schema) {
    const kestrum::impl::library_call call;
    if (!usable_as_plugin_name(schema)) {
        return false;
    }
    const plugin::manager m = plugin_manager(&mapping_plugin_directory);
    const std::string wanted = plugin_prefix + ascii_lower(schema);
    const std::string schema_upper = ascii_upper(schema);
    for (const auto& path : m.discover_exact(wanted)) {
        const plugin::module module = m.load(path);
        if (module.meta().kind == plugin::mapping && module.meta().schema == schema_upper) {
            register_plugin(registry, module);
            return true;
        }
    }
    return false;
}

} // namespace impl
} // namespace kestrum::geom
