/*
 * Turns a kind into its printable name by using the enumerator's value as an index into a fixed
 * table, with a fallback for values outside it.
 */
#include <array>
#include <string>

#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::taxonomy {

namespace {

// The entry at position n names the kind whose value is n, so the order must follow the
// enumeration. A new kind needs an entry and a larger size in both arrays.
constexpr std::array<const char*, 33> kind_names{
    "matrix4",         "point3",           "direction3",   "line",           "circle",
    "ellipse",         "bspline_curve",    "offset_curve", "plane",          "cylinder",
    "sphere",          "torus",            "bspline_surface", "edge",        "loop",
    "face",            "shell",            "solid",        "loft",           "extrusion",
    "revolve",         "sweep_along_curve", "node",        "collection",     "boolean_result",
    "function_item",   "functor_item",     "piecewise_function", "gradient_function", "cant_function",
    "offset_function", "colour",           "style",
};

} // namespace

const std::string& kind_to_string(kinds kind) {
    // Built once and kept until exit, so callers may hold on to the reference.
    static const std::array<std::string, 33> names = [] {
        std::array<std::string, 33> result;
        for (std::size_t i = 0; i < kind_names.size(); ++i) {
            result[i] = kind_names[i];
        }
        return result;
    }();
    static const std::string unknown = "unknown";
    // The signed index lets one test catch negative values as well as those from 33 up.
    const auto index = static_cast<int>(kind);
    if (index < 0 || index >= static_cast<int>(names.size())) {
        return unknown;
    }
    return names[static_cast<std::size_t>(index)];
}

} // namespace kestrum::geom::taxonomy
