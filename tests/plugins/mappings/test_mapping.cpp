// The mapping plug-in of a schema, binding the test mapping. It counts the calls of its entry point
// and lets the host reach the mapping's probe.

#include "common/plugin_entry.h"
#include "kestrum/mapping_registry.h"
#include "mappings/test_mapping.h"

namespace {

using kestrum::geom::impl::mapping_registry;

int registrations = 0;
kestrum::geom::test::mapping_probe probe;

void register_mapping(mapping_registry& registry, const kestrum::plugin::module& module) {
    ++registrations;
    registry.bind(TEST_MAPPING_SCHEMA,
                  [](kestrum::file*, kestrum::geom::settings& s, kestrum::logger&) {
                      return new kestrum::geom::test::test_mapping(s, probe);
                  },
                  module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::mapping, TEST_MAPPING_ID, TEST_MAPPING_METADATA_SCHEMA, "")

extern "C" {
extern __attribute__((visibility("default"))) mapping_registry::registration_function kestrum_register_mapping_plugin_v1;
__attribute__((visibility("default"))) int kestrum_test_mapping_registrations() { return registrations; }
__attribute__((visibility("default"))) kestrum::geom::test::mapping_probe* kestrum_test_mapping_probe() { return &probe; }
}

mapping_registry::registration_function kestrum_register_mapping_plugin_v1 = &register_mapping;
