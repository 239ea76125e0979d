#pragma once

// The process-wide registry of geometry writers, keyed by file extension. An extension that
// nothing is bound for yet is looked up as a geometry serializer plug-in; plug-ins that fail to
// load are logged on the root logger and skipped.
//
// The registry takes no lock: bind and load before it is shared between threads.

#include "kestrum/plugin.h"
#include "kestrum/serializer.h"

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::serializers {

struct geometry_serializer_info {
    // Lower-cased.
    std::string name;
    // The name upper-cased when left empty.
    std::string display_name;
    // The display name when left empty.
    std::string description;
    // In key form; "." + name when left empty.
    std::vector<std::string> extensions;
    // Carried unchanged; what they mean is the serializer's matter.
    std::vector<std::string> details;
    std::array<bool, 6> flags{false, false, false, true, false, false};
};

// Handed to the configure function, which may change it, and then to the create function.
struct geometry_serializer_context {
    // The file written.
    std::filesystem::path output;
};

class geometry_serializer_registry {
public:
    using create_function =
        std::function<std::shared_ptr<kestrum::geom::geometry_serializer>(const geometry_serializer_context&)>;
    using configure_function = std::function<void(geometry_serializer_context&)>;
    // What a geometry serializer plug-in's registration entry point holds.
    using registration_function = void (*)(geometry_serializer_registry&, const kestrum::plugin::module&);

    struct entry {
        kestrum::plugin::module module;
        geometry_serializer_info info;
        create_function create;
        // May be empty.
        configure_function configure;
    };

    // Binds the serializer under each of its extensions, replacing what they were bound to.
    void bind(const geometry_serializer_info& info, create_function create, configure_function configure,
              const kestrum::plugin::module& module);
    // Each of these loads the plug-in of the extension when nothing is bound for it.
    bool has(const std::string& extension) const;
    // Null when there is none.
    const geometry_serializer_info* find(const std::string& extension) const;
    void configure(const std::string& extension, geometry_serializer_context& context) const;
    std::shared_ptr<kestrum::geom::geometry_serializer> create(const std::string& extension,
                                                               const geometry_serializer_context& context) const;
    // The bound serializers, then those of every plug-in that can be found, each name once.
    // Leaves the registry unchanged.
    std::vector<geometry_serializer_info> serializers() const;

private:
    // Asks whether the extension got bound without loading again.
    friend bool load_geometry_serializer_plugin(geometry_serializer_registry&, const std::string&);

    // The entry of the extension, loading its plug-in first when needed; null when there is none.
    const entry* lookup(const std::string& extension) const;

    // Mutable: the const lookups load plug-ins, which bind. Entries are shared, so that every
    // extension of one serializer leads to the same info.
    mutable std::map<std::string, std::shared_ptr<const entry>> entries_;
};

// "" stays ""; otherwise lower-cased, with a "." in front when there is none.
std::string geometry_serializer_key(const std::string& extension);

geometry_serializer_registry& geometry_serializer_registry_instance();

const char* geometry_serializer_plugin_registration_symbol();
// "geometry_" + the name lower-cased.
std::string geometry_serializer_plugin_prefix(const std::string& name);
kestrum::plugin::metadata geometry_serializer_plugin_metadata(const std::string& name);
std::filesystem::path geometry_serializer_plugin_directory();
// Loads the plug-in of one extension; true when the extension is then bound.
bool load_geometry_serializer_plugin(geometry_serializer_registry& registry, const std::string& extension);
// Loads every geometry serializer plug-in that can be found.
void load_geometry_serializer_plugins(geometry_serializer_registry& registry);

} // namespace kestrum::serializers
