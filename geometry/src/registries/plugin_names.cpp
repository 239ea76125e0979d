/*
 * Changes letter case for registry keys and plug-in names, and checks names before they become
 * file names.
 */
#include "registries/plugin_names.h"

#include <algorithm>

namespace kestrum::geom::impl {

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return s;
}

std::string ascii_upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return s;
}

bool usable_as_plugin_name(const std::string& name) {
    // The length 3 is needed: without it the string would end at the NUL, and names holding one
    // would pass.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

} // namespace kestrum::geom::impl
