#include "kestrum/schema.h"

#include "base/ascii_case.h"
#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/exception.h"
#include "kestrum/version.h"
#include "schema/schema_registry_state.h"
#include "kestrum/library_call.h"

#include <boost/dll/shared_library.hpp>

#include <algorithm>
#include <mutex>
#include <set>

namespace kestrum {

namespace {

constexpr const char* plugin_prefix = "parse_schema_";
constexpr const char* header_schema_name = "HEADER_SECTION_SCHEMA";

// Every registry in existence: a schema may be bound in the process-wide one and in any registry a
// host made, and must leave each of them when it is destroyed. Made once and never destroyed,
// because schemas are destroyed at process exit, after function-local statics may be gone.
struct live_registries {
    std::mutex mutex;
    std::vector<schema_registry*> registries;
};

live_registries& live() {
    static live_registries* const instance = new live_registries;
    return *instance;
}

// A name from a file or a store becomes part of a plug-in file name; a separator or NUL in it
// would let outside input pick a library elsewhere on disk.
bool usable_as_plugin_name(const std::string& name) {
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

plugin::manager schema_plugin_manager() {
    plugin::manager m;
    plugin::add_search_paths_or_default(m, &schema_plugin_directory);
    return m;
}

schema_registry::registration_function registration_of(const plugin::module& module) {
    return module.library().get<schema_registry::registration_function>(schema_plugin_registration_symbol());
}

} // namespace

namespace impl {

void unbind_everywhere(const schema_definition& schema) {
    live_registries& l = live();
    std::lock_guard lock(l.mutex);
    for (schema_registry* registry : l.registries) {
        registry->unbind(schema);
    }
}

std::recursive_mutex& registry_mutex(schema_registry& registry) { return registry.mutex_; }

} // namespace impl

schema_registry::schema_registry() {
    live_registries& l = live();
    std::lock_guard lock(l.mutex);
    l.registries.push_back(this);
}

schema_registry::~schema_registry() {
    // Before the entries go: releasing their modules may unload plug-ins whose schemas are then
    // destroyed and would unbind from this registry while its map is being taken apart.
    live_registries& l = live();
    std::lock_guard lock(l.mutex);
    std::erase(l.registries, this);
}

void schema_registry::bind(schema_definition& schema) {
    std::lock_guard lock(mutex_);
    entries_[impl::to_upper_copy(schema.name())].definition = &schema;
}

void schema_registry::bind(const std::string& name, factory_function factory, clear_function clear,
                           const plugin::module& module) {
    std::lock_guard lock(mutex_);
    entry& e = entries_[impl::to_upper_copy(name)];
    e.factory = factory;
    e.clear = clear;
    e.module = module;
}

void schema_registry::unbind(const schema_definition& schema) {
    std::lock_guard lock(mutex_);
    for (auto& [key, e] : entries_) {
        if (e.definition == &schema) {
            e.definition = nullptr;
        }
    }
}

void schema_registry::load_plugin(const std::string& name, const std::string& key) {
    plugin::manager m = schema_plugin_manager();
    for (const auto& path : m.discover_exact(plugin_prefix + impl::to_lower_copy(name))) {
        plugin::module module = m.load(path);
        if (module.meta().kind == plugin::parse_schema && impl::to_upper_copy(module.meta().schema) == key) {
            registration_of(module)(*this, module);
            return;
        }
    }
}

// Finding a schema may load its plug-in: a call of its own, with its entry first.
const schema_definition* schema_registry::get(const std::string& name) {
    const impl::library_call call;
    std::lock_guard lock(mutex_);
    const std::string key = impl::to_upper_copy(name);
    auto it = entries_.find(key);
    // An entry left with nothing (its schema was bound as an object and has been destroyed since)
    // must not keep the schema's plug-in from being looked for.
    const bool empty = it == entries_.end() || (!it->second.definition && !it->second.factory);
    if (empty && usable_as_plugin_name(name)) {
        load_plugin(name, key);
        it = entries_.find(key);
    }
    if (it == entries_.end()) {
        throw exception("No schema named " + name);
    }
    entry& e = it->second;
    if (!e.definition && e.factory) {
        e.definition = &e.factory();
    }
    if (!e.definition) {
        throw exception("No schema named " + name);
    }
    return e.definition;
}

std::vector<std::string> schema_registry::names() {
    const impl::library_call call;
    std::lock_guard lock(mutex_);
    std::set<std::string> result;
    for (const auto& [key, e] : entries_) {
        result.insert(key);
    }
    plugin::manager m = schema_plugin_manager();
    for (const auto& path : m.discover(plugin_prefix)) {
        const plugin::module module = m.load(path);
        if (module.meta().kind == plugin::parse_schema && !module.meta().schema.empty()) {
            result.insert(impl::to_upper_copy(module.meta().schema));
        }
    }
    return {result.begin(), result.end()};
}

void schema_registry::clear() {
    std::lock_guard lock(mutex_);
    for (auto& [key, e] : entries_) {
        if (e.clear) {
            e.clear();
        }
        e.definition = nullptr;
    }
}

schema_registry& schema_registry_instance() {
    static schema_registry registry;
    static std::once_flag builtins;
    // Binds on the object directly: going through schema_registry_instance here would re-enter call_once.
    std::call_once(builtins, [] {
        const plugin::module module = plugin::module::builtin(schema_plugin_metadata(header_schema_name));
        registry.bind(header_schema_name, &Header_section_schema::get_schema, &Header_section_schema::clear_schema,
                      module);
    });
    return registry;
}

void register_schema(schema_definition& schema) { schema_registry_instance().bind(schema); }

const schema_definition* schema_by_name(const std::string& name) {
    const impl::library_call call;
    return schema_registry_instance().get(name);
}

std::vector<std::string> schema_names() {
    const impl::library_call call;
    return schema_registry_instance().names();
}

void clear_schemas() { schema_registry_instance().clear(); }

void load_schema_plugins(schema_registry& registry) {
    const kestrum::impl::library_call call;
    plugin::manager m = schema_plugin_manager();
    for (const auto& path : m.discover(plugin_prefix)) {
        const plugin::module module = m.load(path);
        if (module.meta().kind == plugin::parse_schema) {
            registration_of(module)(registry, module);
        }
    }
}

std::filesystem::path schema_plugin_directory() { return plugin::module_directory(&kestrum_libvorlex_anchor); }

const char* schema_plugin_registration_symbol() { return "kestrum_register_schema_plugin_v1"; }

plugin::metadata schema_plugin_metadata(const std::string& name) {
    plugin::metadata meta;
    meta.kind = plugin::parse_schema;
    meta.id = plugin_prefix + impl::to_lower_copy(name);
    meta.schema = impl::to_upper_copy(name);
    return meta;
}

} // namespace kestrum
