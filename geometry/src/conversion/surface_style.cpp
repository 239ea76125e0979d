/*
 * Keeps one shared map from names to styles, plus a fallback style for names the map does not
 * hold. The built-in table fills the map on first use, and a JSON style file replaces its whole
 * content. Looking up an unknown name adds an entry that points to the fallback, whereas asking to
 * update an unknown name throws.
 */
#include "kestrum/surface_style.h"

#include "kestrum/library_call.h"
#include "kestrum/taxonomy.h"

#include <boost/optional.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <array>
#include <locale>
#include <map>
#include <mutex>
#include <stdexcept>

namespace kestrum::geom {

namespace {

std::map<std::string, std::shared_ptr<taxonomy::style>> default_materials;
std::shared_ptr<taxonomy::style> default_material;
bool default_materials_initialized = false;

struct built_in_style {
    const char* name;
    double red;
    double green;
    double blue;
    // Negative: left unset.
    double transparency;
};

const std::array<built_in_style, 11> built_in_styles = {{
    {"IfcSite", 0.75, 0.8, 0.65, -1},
    {"IfcSlab", 0.4, 0.4, 0.4, -1},
    {"IfcWallStandardCase", 0.9, 0.9, 0.9, -1},
    {"IfcWall", 0.9, 0.9, 0.9, -1},
    {"IfcWindow", 0.75, 0.8, 0.75, 0.3},
    {"IfcDoor", 0.55, 0.3, 0.15, -1},
    {"IfcBeam", 0.75, 0.7, 0.7, -1},
    {"IfcRailing", 0.65, 0.6, 0.6, -1},
    {"IfcMember", 0.65, 0.6, 0.6, -1},
    {"IfcPlate", 0.8, 0.8, 0.8, -1},
    {"IfcSpace", 0.65, 0.75, 0.8, 0.8},
}};

// Style files are read in the "C" conventions: a process locale with a decimal comma must not
// turn 0.25 into an error.
double number_of(const boost::property_tree::ptree& node) {
    const boost::property_tree::stream_translator<char, std::char_traits<char>, std::allocator<char>, double>
        translator{std::locale::classic()};
    return node.get_value<double>(translator);
}

// An existing style is handed back as it is and a missing one is created, so writing through the
// reference changes the object that earlier holders of the handle already have.
taxonomy::style& stored_style(const std::string& name) {
    auto& handle = default_materials[name];
    if (!handle) {
        handle = taxonomy::make<taxonomy::style>(name);
    }
    return *handle;
}

void ensure_initialized() {
    if (!default_materials_initialized) {
        InitDefaultMaterials();
    }
}

} // namespace

void InitDefaultMaterials() {
    for (const built_in_style& row : built_in_styles) {
        taxonomy::style& style = stored_style(row.name);
        style.diffuse = taxonomy::colour(row.red, row.green, row.blue);
        // Zero counts as a set value: IfcWindow gets 0.3, while the -1 of IfcWall leaves the
        // style's transparency untouched.
        if (row.transparency >= 0) {
            style.transparency = row.transparency;
        }
    }
    default_material = taxonomy::make<taxonomy::style>("DefaultMaterial");
    default_material->diffuse = taxonomy::colour(0.7, 0.7, 0.7);
    default_materials_initialized = true;
}

const std::shared_ptr<taxonomy::style>& get_default_style(const std::string& name) {
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    ensure_initialized();
    // An unknown name is bound to the fallback's own handle, not to a copy. Map nodes do not move,
    // so the returned reference stays valid when later names are added, until the map is cleared.
    const auto [it, inserted] = default_materials.try_emplace(name, default_material);
    return it->second;
}

std::shared_ptr<taxonomy::style>& update_default_style(const std::string& name) {
    ensure_initialized();
    const auto it = default_materials.find(name);
    if (it == default_materials.end()) {
        throw std::runtime_error("No style registered for " + name);
    }
    return it->second;
}

void set_default_style_file(const std::string& path) {
    const kestrum::impl::library_call call;
    // Initialising before the clear sets the flag, so a later lookup does not add the built-in
    // styles to those of the file. It also leaves a fallback in place for a file without a "*"
    // entry.
    ensure_initialized();
    default_materials.clear();
    boost::property_tree::ptree tree;
    boost::property_tree::read_json(path, tree, std::locale::classic());
    for (auto& [key, value] : tree) {
        // A name that occurs twice in the file writes to the same style, so the later colours win.
        taxonomy::style& style = stored_style(key);
        style.diffuse = read_colour_component(value.get_child_optional("diffuse"));
        style.specular = read_colour_component(value.get_child_optional("specular"));
        if (const auto roughness = value.get_child_optional("specular-roughness")) {
            // Specularity is the reciprocal of roughness: 0.25 in the file is stored as 4.
            style.specularity = 1.0 / number_of(*roughness);
        }
        if (const auto transparency = value.get_child_optional("transparency")) {
            style.transparency = number_of(*transparency);
        }
    }
    // The "*" entry becomes the fallback and leaves the map, so it is not kept as a name of its
    // own.
    const auto star = default_materials.find("*");
    if (star != default_materials.end()) {
        default_material = star->second;
        default_materials.erase(star);
    }
}

// A missing node gives a default-constructed colour; a node that is present must have exactly
// three numeric children.
taxonomy::colour read_colour_component(const boost::optional<boost::property_tree::ptree&>& node) {
    if (!node) {
        return taxonomy::colour();
    }
    std::array<double, 3> rgb{};
    auto child = node->begin();
    for (std::size_t i = 0; i < rgb.size(); ++i, ++child) {
        // Checked before the child is read: for [0.2, 0.4] the loop stops at i = 2 and the message
        // says "was 2".
        if (child == node->end()) {
            throw std::runtime_error("rgb array less than 3 elements large (was " + std::to_string(i) + ")");
        }
        rgb[i] = number_of(child->second);
    }
    if (child != node->end()) {
        throw std::runtime_error("rgb array over 3 elements large");
    }
    return taxonomy::colour(rgb[0], rgb[1], rgb[2]);
}

} // namespace kestrum::geom
