#pragma once

// The process-wide table of default surface styles, keyed by entity type name, with one fallback
// style for every name the table does not hold.

#include <boost/optional/optional_fwd.hpp>
#include <boost/property_tree/ptree_fwd.hpp>

#include <memory>
#include <string>

namespace kestrum::geom {

namespace taxonomy {
class colour;
class style;
} // namespace taxonomy

// Builds the built-in table and the "DefaultMaterial" fallback. The lookups below call it once;
// called again, it adds the built-in names that are missing, re-colours the styles stored under
// them and installs a new fallback.
void InitDefaultMaterials();

// The style stored under the exact (case-sensitive) name; an unknown name is first added as a
// further handle of the fallback style object. Safe from several threads at once. The reference
// stays valid until the next set_default_style_file; callers copy the handle.
const std::shared_ptr<taxonomy::style>& get_default_style(const std::string& name);

// The handle stored under `name`, for the host to change that style in place before conversion
// starts. Throws std::runtime_error "No style registered for <name>" for a name not in the table.
// Takes no lock: never call it while a conversion runs.
std::shared_ptr<taxonomy::style>& update_default_style(const std::string& name);

// Replaces the table by a JSON object keyed by entity type name, each member holding any of
// "diffuse" and "specular" (three numbers), "specular-roughness" and "transparency"; a member "*"
// becomes the fallback. The table is emptied first: a file that fails to read leaves it empty,
// or filled up to the member that failed. Takes no lock: never call it while a conversion runs.
void set_default_style_file(const std::string& path);

// Three numbers read from the children of `node` in order; no node gives an unset colour. Throws
// std::runtime_error for fewer or more than three children.
taxonomy::colour read_colour_component(const boost::optional<boost::property_tree::ptree&>& node);

} // namespace kestrum::geom
