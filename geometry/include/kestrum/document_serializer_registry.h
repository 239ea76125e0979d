#pragma once

// The process-wide registry of document writers, keyed by output format and, optionally, by the
// schema of the model written. A format and schema that nothing is bound for yet are looked up
// as a document serializer plug-in; plug-ins that fail to load are logged on the root logger and
// skipped.
//
// The registry takes no lock: bind and load before it is shared between threads.

#include "kestrum/plugin.h"
#include "kestrum/serializer.h"

#include <array>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrum {
class file;
}

namespace kestrum::serializers {

struct document_serializer_info {
    // In key form.
    std::string format;
    // The format upper-cased when left empty.
    std::string display_name;
    // The display name when left empty.
    std::string description;
    // Upper-cased; empty: any schema.
    std::string schema;
    // Carried unchanged; what they mean is the serializer's matter.
    std::array<bool, 3> flags{true, false, false};
};

// What a factory receives.
struct document_serializer_context {
    // May be null.
    kestrum::file* file = nullptr;
    // Empty: the file's schema.
    std::string schema;
    // Where the document goes; the registry never reads it.
    std::ostream* output = nullptr;
};

class document_serializer_registry {
public:
    using factory_function =
        std::function<std::shared_ptr<kestrum::geom::serializer>(const document_serializer_context&)>;
    // What a document serializer plug-in's registration entry point holds.
    using registration_function = void (*)(document_serializer_registry&, const kestrum::plugin::module&);

    struct entry {
        kestrum::plugin::module module;
        document_serializer_info info;
        factory_function factory;
    };

    // Adds an entry after those of the same format; an earlier one of the same schema keeps
    // being chosen.
    void bind(const document_serializer_info& info, factory_function factory, const kestrum::plugin::module& module);
    // Neither loads a plug-in.
    bool has(const std::string& format) const;
    bool has(const std::string& format, const std::string& schema) const;
    // The entry of the schema, else the first without schema; for an empty schema the first of the
    // format. Null when there is none.
    const entry* find_entry_(const std::string& format, const std::string& schema) const;
    // As find_entry_, loading the plug-in of the pair when nothing is bound for it.
    const document_serializer_info* find(const std::string& format, const std::string& schema) const;
    // A writer for the context's schema (the file's when the context names none).
    std::shared_ptr<kestrum::geom::serializer> create(const std::string& format,
                                                      const document_serializer_context& context) const;
    // The bound serializers, then those of every plug-in that can be found, each format and
    // schema once. Leaves the registry unchanged.
    std::vector<document_serializer_info> serializers() const;

private:
    // As find_entry_, loading the plug-in of the pair first when nothing is selected. The plug-in
    // binds into this registry, changing only `entries_`.
    const entry* select(const std::string& format, const std::string& schema) const;

    // Mutable: the const lookups load plug-ins, which bind. A list, so that an info handed out by
    // find stays where it is when more entries are bound.
    mutable std::map<std::string, std::list<entry>> entries_;
};

// "" stays ""; otherwise lower-cased without one leading ".".
std::string document_serializer_key(const std::string& format);

document_serializer_registry& document_serializer_registry_instance();

const char* document_serializer_plugin_registration_symbol();
kestrum::plugin::metadata document_serializer_plugin_metadata(const std::string& format, const std::string& schema);
std::filesystem::path document_serializer_plugin_directory();
// Loads the plug-in of one format and schema; true when the pair can then be selected.
bool load_document_serializer_plugin(document_serializer_registry& registry, const std::string& format,
                                     const std::string& schema);
// Loads every document serializer plug-in that can be found.
void load_document_serializer_plugins(document_serializer_registry& registry);

} // namespace kestrum::serializers
