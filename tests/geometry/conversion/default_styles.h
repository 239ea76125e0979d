#pragma once

#include "kestrum/surface_style.h"

#include "support/temp_directory.h"

namespace kestrum::geom::test {

// Puts back the built-in table and a fresh "DefaultMaterial" fallback: an empty style file empties
// the table, and the built-in styles are then made anew.
inline void restore_built_in_styles() {
    const kestrum::test::temp_directory directory;
    set_default_style_file(directory.write("empty.json", "{}").string());
    InitDefaultMaterials();
}

} // namespace kestrum::geom::test
