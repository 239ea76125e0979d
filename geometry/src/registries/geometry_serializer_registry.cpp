/*
 * Finds geometry writers by file extension, configures them and creates serializers. Extensions
 * are stored in lower case with a leading dot, and one entry is shared by all the extensions of a
 * writer. An extension that is not bound makes the lookup load the plug-in named after it and
 * search again, so even const queries can add entries. The public lookups all pass through that
 * one step, whereas listing visits the bound entries and the plug-ins.
 */
#include "kestrum/geometry_serializer_registry.h"

#include "kestrum/exception.h"
#include "registries/plugin_names.h"
#include "registries/serializer_plugins.h"
#include "kestrum/library_call.h"

#include <set>

namespace kestrum::geom {

geometry_serializer::~geometry_serializer() = default;

} // namespace kestrum::geom

namespace kestrum::serializers {

namespace {

using geom::impl::ascii_lower;
using geom::impl::ascii_upper;

// Every geometry plug-in shares this prefix: listing meets kernels, mappings and trees too, and
// tells writers apart by kind.
constexpr const char* geometry_plugin_prefix = "geometry_";

} // namespace

std::string geometry_serializer_key(const std::string& extension) {
    std::string key = ascii_lower(extension);
    // "OBJ" and ".obj" both become ".obj"; an empty extension stays empty, which the plug-in
    // loader refuses.
    if (!key.empty() && key.front() != '.') {
        key.insert(0, 1, '.');
    }
    return key;
}

void geometry_serializer_registry::bind(const geometry_serializer_info& info, create_function create,
                                        configure_function configure, const plugin::module& module) {
    auto stored = std::make_shared<entry>();
    stored->info = info;
    geometry_serializer_info& i = stored->info;
    // The name is lowered before the defaults are derived from it. Binding "OBJ" with nothing else
    // filled in gives the name "obj", the display name and description "OBJ", and the extension
    // ".obj".
    i.name = ascii_lower(i.name);
    if (i.display_name.empty() && !i.name.empty()) {
        i.display_name = ascii_upper(i.name);
    }
    if (i.description.empty()) {
        i.description = i.display_name;
    }
    stored->create = std::move(create);
    stored->configure = std::move(configure);
    stored->module = module.meta().id.empty() ? plugin::module(geometry_serializer_plugin_metadata(i.name)) : module;
    if (i.extensions.empty() && !i.name.empty()) {
        i.extensions.push_back("." + i.name);
    }
    // The extensions are normalized inside the stored info too, so callers of find see the same
    // spelling as the keys.
    for (auto& extension : i.extensions) {
        extension = geometry_serializer_key(extension);
    }
    for (const auto& extension : i.extensions) {
        // A later binding takes over an extension. If a writer holds ".a" and ".b" and another
        // binds ".a", the first still serves ".b"; its entry is destroyed once no extension refers
        // to it, and pointers from find end with it.
        entries_[extension] = stored;
    }
}

const geometry_serializer_registry::entry* geometry_serializer_registry::lookup(const std::string& extension) const {
    const std::string key = geometry_serializer_key(extension);
    if (!entries_.count(key)) {
        // The plug-in is sought by the extension without its dot. A plug-in writer's further
        // extensions are therefore found here only after it has been bound.
        load_geometry_serializer_plugin(const_cast<geometry_serializer_registry&>(*this), extension);
    }
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second.get();
}

// May load a plug-in, unlike the document registry's has, so it must not be called from the
// plug-in loader.
bool geometry_serializer_registry::has(const std::string& extension) const {
    const kestrum::impl::library_call call;
    return lookup(extension) != nullptr;
}

const geometry_serializer_info* geometry_serializer_registry::find(const std::string& extension) const {
    const kestrum::impl::library_call call;
    const entry* e = lookup(extension);
    return e ? &e->info : nullptr;
}

void geometry_serializer_registry::configure(const std::string& extension, geometry_serializer_context& context) const {
    const kestrum::impl::library_call call;
    const entry* e = lookup(extension);
    if (!e) {
        throw kestrum::exception("No geometry serializer registered for " + extension);
    }
    // The configure function is optional. It may change the context, whereas create takes it as
    // const, so settings it makes have to be in place before create is called.
    if (e->configure) {
        e->configure(context);
    }
}

std::shared_ptr<geom::geometry_serializer>
geometry_serializer_registry::create(const std::string& extension, const geometry_serializer_context& context) const {
    const kestrum::impl::library_call call;
    const entry* e = lookup(extension);
    if (!e) {
        throw kestrum::exception("No geometry serializer registered for " + extension);
    }
    return e->create(context);
}

std::vector<geometry_serializer_info> geometry_serializer_registry::serializers() const {
    const kestrum::impl::library_call call;
    std::vector<geometry_serializer_info> infos;
    std::set<std::string> seen;
    const auto append_bound = [&](const geometry_serializer_registry& registry) {
        for (const auto& [key, e] : registry.entries_) {
            // A writer with several extensions appears in the map once for each, so the name is
            // what keeps it from being listed repeatedly. Since this registry is visited before
            // the plug-ins, its info wins for a shared name.
            if (seen.insert(e->info.name).second) {
                infos.push_back(e->info);
            }
        }
    };
    append_bound(*this);
    impl::visit_plugin_registries<geometry_serializer_registry>(
        impl::serializer_plugin_manager(&geometry_serializer_plugin_directory), geometry_plugin_prefix,
        plugin::geometry_serializer, geometry_serializer_plugin_registration_symbol(), append_bound);
    return infos;
}

geometry_serializer_registry& geometry_serializer_registry_instance() {
    static geometry_serializer_registry instance;
    return instance;
}

const char* geometry_serializer_plugin_registration_symbol() {
    return "kestrum_register_geometry_serializer_plugin_v1";
}

std::string geometry_serializer_plugin_prefix(const std::string& name) {
    // For a full writer name this is the plug-in's whole identifier: "OBJ" gives "geometry_obj".
    return geometry_plugin_prefix + ascii_lower(name);
}

plugin::metadata geometry_serializer_plugin_metadata(const std::string& name) {
    return plugin::metadata{plugin::geometry_serializer, geometry_serializer_plugin_prefix(name), "",
                            ascii_lower(name)};
}

std::filesystem::path geometry_serializer_plugin_directory() {
    return plugin::module_directory(reinterpret_cast<const void*>(&geometry_serializer_plugin_directory));
}

bool load_geometry_serializer_plugin(geometry_serializer_registry& registry, const std::string& extension) {
    const kestrum::impl::library_call call;
    const std::string key = geometry_serializer_key(extension);
    // A key that is not empty starts with a dot, so dropping one character leaves the name: ".OBJ"
    // gives the key ".obj" and the name "obj". A lone "." leaves nothing and is refused below.
    const std::string name = key.empty() ? key : key.substr(1);
    if (name.empty() || !geom::impl::usable_as_plugin_name(name)) {
        return false;
    }
    const auto fits = [&](const plugin::metadata& meta) {
        return meta.kind == plugin::geometry_serializer && meta.format == name;
    };
    // The map is queried directly because has would call lookup, which calls this function again
    // when the key is absent. A plug-in that binds other extensions but not this one would then
    // recurse without end; here it yields false.
    return impl::register_first_fitting(
               registry, impl::serializer_plugin_manager(&geometry_serializer_plugin_directory),
               geometry_serializer_plugin_prefix(name), geometry_serializer_plugin_registration_symbol(), fits) &&
           registry.entries_.count(key) != 0;
}

void load_geometry_serializer_plugins(geometry_serializer_registry& registry) {
    const kestrum::impl::library_call call;
    impl::load_plugins_of_kind_logged(registry, impl::serializer_plugin_manager(&geometry_serializer_plugin_directory),
                                      geometry_plugin_prefix, plugin::geometry_serializer,
                                      geometry_serializer_plugin_registration_symbol());
}

} // namespace kestrum::serializers
