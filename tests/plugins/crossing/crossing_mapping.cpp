// The mapping plug-in of the crossing schema, whose entry point binds the test mapping, pauses, and
// then constructs the crossing kernel, which loads the crossing kernel plug-in. It counts the calls of
// its entry point and keeps what the construction gave.

#include "common/plugin_entry.h"
#include "crossing/crossing.h"
#include "kestrum/kernel_registry.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "mappings/test_mapping.h"

#include <exception>
#include <string>
#include <thread>

namespace {

using kestrum::geom::impl::mapping_registry;

int registrations = 0;
std::string outcome;
kestrum::geom::test::mapping_probe probe;

std::string construct_the_kernel() {
    kestrum::logger log;
    kestrum::geom::settings s;
    try {
        return std::string(
            kestrum::geom::kernels::construct(nullptr, kestrum::geom::test::crossing::kernel_name, s, log)->backend_id());
    } catch (const std::exception& e) {
        return e.what();
    }
}

void register_mapping(mapping_registry& registry, const kestrum::plugin::module& module) {
    ++registrations;
    registry.bind(kestrum::geom::test::crossing::schema_name,
                  [](kestrum::file*, kestrum::geom::settings& s, kestrum::logger&) {
                      return new kestrum::geom::test::test_mapping(s, probe);
                  },
                  module);
    std::this_thread::sleep_for(kestrum::geom::test::crossing::pause_after_binding);
    outcome = construct_the_kernel();
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::mapping, "geometry_mapping_crossing_test", "CROSSING_TEST", "")

extern "C" {
extern __attribute__((visibility("default"))) mapping_registry::registration_function kestrum_register_mapping_plugin_v1;
__attribute__((visibility("default"))) int kestrum_test_mapping_registrations() { return registrations; }
__attribute__((visibility("default"))) const char* kestrum_test_crossing_outcome() { return outcome.c_str(); }
}

mapping_registry::registration_function kestrum_register_mapping_plugin_v1 = &register_mapping;
