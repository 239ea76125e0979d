// The stand-in mapping plug-in of one IFC schema (STANDIN_SCHEMA), binding ifc_mapping.

#include "common/plugin_entry.h"
#include "ifc_standin/ifc_mapping.h"
#include "kestrum/mapping_registry.h"

namespace {

using kestrum::geom::impl::mapping_registry;

// The factory hands back a plain pointer from new and keeps no hold on the mapping; the logger
// goes unused.
void register_mapping(mapping_registry& registry, const kestrum::plugin::module& module) {
    registry.bind(STANDIN_SCHEMA,
                  [](kestrum::file* file, kestrum::geom::settings& s, kestrum::logger&) {
                      return new kestrum::geom::standin::ifc_mapping(file, s);
                  },
                  module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::mapping, STANDIN_ID, STANDIN_SCHEMA, "")

extern "C" {
// The definition below takes its C linkage and default visibility from this declaration, so the
// pointer can be found by name even when the build hides symbols.
extern __attribute__((visibility("default"))) mapping_registry::registration_function kestrum_register_mapping_plugin_v1;
}

mapping_registry::registration_function kestrum_register_mapping_plugin_v1 = &register_mapping;
