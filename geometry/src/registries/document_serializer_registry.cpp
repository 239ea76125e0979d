/*
 * Finds the writer for a document format and, optionally, a schema, and makes serializers with it.
 * Formats are stored in lower case without a leading dot and schemas in upper case, so both
 * binding and lookup go through the same normalization. When nothing bound matches, a lookup loads
 * the plug-in named after format and schema, lets it bind its entries here, and looks once more.
 * Listing combines the bound entries with those of the plug-ins, without repeating a pair of
 * format and schema.
 */
#include "kestrum/document_serializer_registry.h"

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/schema.h"
#include "registries/plugin_names.h"
#include "registries/serializer_plugins.h"
#include "kestrum/library_call.h"

#include <set>

namespace kestrum::geom {

serializer::~serializer() = default;

} // namespace kestrum::geom

namespace kestrum::serializers {

namespace {

using geom::impl::ascii_lower;
using geom::impl::ascii_upper;

constexpr const char* document_plugin_prefix = "document_";

// The identifier of a format key and an upper-cased schema.
std::string plugin_identifier(const std::string& key, const std::string& schema) {
    // Format key "xml" with schema "S1" gives "document_xml_s1"; without a schema it is
    // "document_xml".
    std::string identifier = document_plugin_prefix;
    identifier += key;
    if (!schema.empty()) {
        identifier += '_';
        identifier += ascii_lower(schema);
    }
    return identifier;
}

void append_once(std::vector<document_serializer_info>& infos, std::set<std::string>& seen,
                 const document_serializer_info& info) {
    // The first info for a format and schema wins, so the order in which registries are visited
    // decides which description is listed.
    if (seen.insert(info.format + "|" + info.schema).second) {
        infos.push_back(info);
    }
}

} // namespace

std::string document_serializer_key(const std::string& format) {
    std::string key = ascii_lower(format);
    // Just one dot is removed: ".XML" and "xml" both become "xml", but "..xml" becomes ".xml".
    if (!key.empty() && key.front() == '.') {
        key.erase(0, 1);
    }
    return key;
}

void document_serializer_registry::bind(const document_serializer_info& info, factory_function factory,
                                        const plugin::module& module) {
    document_serializer_info stored = info;
    stored.format = document_serializer_key(info.format);
    // The order of these defaults matters: the display name comes from the normalized format, and
    // the description then falls back on the display name. Binding ".XML" with both empty gives
    // "XML" for each.
    if (stored.display_name.empty() && !stored.format.empty()) {
        stored.display_name = ascii_upper(stored.format);
    }
    if (stored.description.empty()) {
        stored.description = stored.display_name;
    }
    stored.schema = ascii_upper(stored.schema);
    // A module without an id, as for a writer bound by the host itself, is replaced by one whose
    // metadata is derived from the format and schema.
    const plugin::module owner = module.meta().id.empty()
                                     ? plugin::module(document_serializer_plugin_metadata(stored.format, stored.schema))
                                     : module;
    // Entries are appended, not replaced: of two with the same format and schema, lookup returns
    // the earlier. A std::list does not move its elements when it grows, so pointers that find has
    // handed out stay valid.
    entries_[stored.format].push_back(entry{owner, stored, std::move(factory)});
}

bool document_serializer_registry::has(const std::string& format) const {
    return entries_.count(document_serializer_key(format)) != 0;
}

// Looks at bound entries alone and loads nothing. load_document_serializer_plugin relies on this
// when it checks its own outcome.
bool document_serializer_registry::has(const std::string& format, const std::string& schema) const {
    return find_entry_(format, schema) != nullptr;
}

const document_serializer_registry::entry* document_serializer_registry::find_entry_(const std::string& format,
                                                                                     const std::string& schema) const {
    const auto found = entries_.find(document_serializer_key(format));
    if (found == entries_.end()) {
        return nullptr;
    }
    const std::list<entry>& list = found->second;
    const std::string wanted = ascii_upper(schema);
    // Without a schema the entry bound first is taken, whatever schema it has.
    if (wanted.empty()) {
        return &list.front();
    }
    // An exact schema beats a schemaless entry even if that one was bound earlier. With entries
    // "", "S1" in this order, "s1" finds the second and "S2" falls back on the first.
    const entry* schemaless = nullptr;
    for (const entry& e : list) {
        if (e.info.schema == wanted) {
            return &e;
        }
        if (!schemaless && e.info.schema.empty()) {
            schemaless = &e;
        }
    }
    return schemaless;
}

const document_serializer_registry::entry* document_serializer_registry::select(const std::string& format,
                                                                                const std::string& schema) const {
    if (const entry* e = find_entry_(format, schema)) {
        return e;
    }
    // Loading adds entries to a registry that is const for the caller, hence the cast. The result
    // is ignored because the second lookup decides. A schemaless entry already counts as a match
    // above, so no plug-in for the specific schema is sought then.
    load_document_serializer_plugin(const_cast<document_serializer_registry&>(*this), format, schema);
    return find_entry_(format, schema);
}

const document_serializer_info* document_serializer_registry::find(const std::string& format,
                                                                   const std::string& schema) const {
    const kestrum::impl::library_call call;
    const entry* e = select(format, schema);
    return e ? &e->info : nullptr;
}

std::shared_ptr<geom::serializer>
document_serializer_registry::create(const std::string& format, const document_serializer_context& context) const {
    const kestrum::impl::library_call call;
    std::string schema = context.schema;
    // An explicit schema takes precedence over the model's. The one derived here serves selection
    // only: the factory receives the context unchanged.
    if (schema.empty() && context.file) {
        schema = context.file->schema()->name();
    }
    const entry* e = select(format, schema);
    if (!e) {
        throw kestrum::exception("No document serializer registered for " + format +
                                 (schema.empty() ? "" : " and schema " + schema));
    }
    return e->factory(context);
}

std::vector<document_serializer_info> document_serializer_registry::serializers() const {
    const kestrum::impl::library_call call;
    std::vector<document_serializer_info> infos;
    std::set<std::string> seen;
    const auto append_bound = [&](const document_serializer_registry& registry) {
        for (const auto& [key, list] : registry.entries_) {
            for (const entry& e : list) {
                append_once(infos, seen, e.info);
            }
        }
    };
    // This registry goes first, so its infos win over those of plug-ins for the same format and
    // schema.
    append_bound(*this);
    impl::visit_plugin_registries<document_serializer_registry>(
        impl::serializer_plugin_manager(&document_serializer_plugin_directory), document_plugin_prefix,
        plugin::document_serializer, document_serializer_plugin_registration_symbol(), append_bound);
    return infos;
}

document_serializer_registry& document_serializer_registry_instance() {
    static document_serializer_registry instance;
    return instance;
}

const char* document_serializer_plugin_registration_symbol() {
    return "kestrum_register_document_serializer_plugin_v1";
}

plugin::metadata document_serializer_plugin_metadata(const std::string& format, const std::string& schema) {
    const std::string key = document_serializer_key(format);
    const std::string upper = ascii_upper(schema);
    return plugin::metadata{plugin::document_serializer, plugin_identifier(key, upper), upper, key};
}

std::filesystem::path document_serializer_plugin_directory() {
    // The function passes its own address, which lies in the module that contains this code.
    return plugin::module_directory(reinterpret_cast<const void*>(&document_serializer_plugin_directory));
}

bool load_document_serializer_plugin(document_serializer_registry& registry, const std::string& format,
                                     const std::string& schema) {
    const kestrum::impl::library_call call;
    const std::string key = document_serializer_key(format);
    if (key.empty() || !geom::impl::usable_as_plugin_name(key) || !geom::impl::usable_as_plugin_name(schema)) {
        return false;
    }
    const std::string upper = ascii_upper(schema);
    // The format must match the normalized key exactly, so a plug-in has to declare it in lower
    // case without a dot; the schema is compared without regard to case.
    const auto fits = [&](const plugin::metadata& meta) {
        return meta.kind == plugin::document_serializer && meta.format == key && ascii_upper(meta.schema) == upper;
    };
    // A fitting plug-in is not enough: its entry point must also have left an entry that serves
    // the request, or the result is false.
    return impl::register_first_fitting(
               registry, impl::serializer_plugin_manager(&document_serializer_plugin_directory),
               plugin_identifier(key, upper), document_serializer_plugin_registration_symbol(), fits) &&
           registry.has(format, upper);
}

void load_document_serializer_plugins(document_serializer_registry& registry) {
    const kestrum::impl::library_call call;
    impl::load_plugins_of_kind_logged(registry, impl::serializer_plugin_manager(&document_serializer_plugin_directory),
                                      document_plugin_prefix, plugin::document_serializer,
                                      document_serializer_plugin_registration_symbol());
}

} // namespace kestrum::serializers
