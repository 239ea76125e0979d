#pragma once

// Plug-in names as the geometry registries build them from outside text.

#include <string>

namespace kestrum::geom::impl {

// Letters lower- or upper-cased by ASCII rules, whatever the global locale.
std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);

// A name from outside the process becomes part of a plug-in file name: one holding a path
// separator or a NUL could pick a library elsewhere on disk, so such names are never looked up.
bool usable_as_plugin_name(const std::string& name);

} // namespace kestrum::geom::impl
