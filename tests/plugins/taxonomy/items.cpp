#include <cstdint>

#include "common/plugin_entry.h"
#include "kestrum/taxonomy.h"

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::mapping, "test_taxonomy_items", "IFC4", "")

// The identity of a point made inside the plug-in.
extern "C" std::uint32_t kestrum_test_taxonomy_point_identity() {
    return kestrum::geom::taxonomy::make<kestrum::geom::taxonomy::point3>()->identity;
}
