// A kernel plug-in whose entry point binds its kernel, pauses, and then constructs a mapping of the
// crossing schema, which loads the crossing mapping plug-in. It counts the calls of its entry point
// and keeps what the construction gave.

#include "common/plugin_entry.h"
#include "crossing/crossing.h"
#include "kernels/test_kernel.h"
#include "kestrum/file.h"
#include "kestrum/kernel_registry.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/schema.h"

#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace {

int registrations = 0;
std::string outcome;

using kestrum::geom::kernels::kernel_registry;

std::string construct_a_mapping() {
    kestrum::logger log;
    // A model needs the entity IfcRoot in its schema; the schema owns it.
    auto* root = new kestrum::entity("IfcRoot", 0, true, nullptr);
    root->set_attributes({}, {});
    const kestrum::schema_definition schema(kestrum::geom::test::crossing::schema_name, {root});
    kestrum::file model(&schema, kestrum::filetype::spf, "", log);
    kestrum::geom::settings s;
    try {
        const std::unique_ptr<kestrum::geom::abstract_mapping> made(
            kestrum::geom::impl::mapping_registry_instance().construct(&model, s, log));
        return made ? "mapping" : "no mapping";
    } catch (const std::exception& e) {
        return e.what();
    }
}

void register_kernel(kernel_registry& registry, const kestrum::plugin::module& module) {
    ++registrations;
    registry.bind({kestrum::geom::test::crossing::kernel_name, false},
                  [](kestrum::file*, kestrum::geom::settings& s, kestrum::logger& log) {
                      return new kestrum::geom::test::test_kernel(kestrum::geom::test::crossing::kernel_name, s, log,
                                                                  kestrum::geom::test::shells_only());
                  },
                  module);
    std::this_thread::sleep_for(kestrum::geom::test::crossing::pause_after_binding);
    outcome = construct_a_mapping();
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::kernel, "geometry_kernel_crossing", "", "")

extern "C" {
extern __attribute__((visibility("default"))) kernel_registry::registration_function kestrum_register_kernel_plugin_v1;
__attribute__((visibility("default"))) int kestrum_test_kernel_registrations() { return registrations; }
__attribute__((visibility("default"))) const char* kestrum_test_crossing_outcome() { return outcome.c_str(); }
}

kernel_registry::registration_function kestrum_register_kernel_plugin_v1 = &register_kernel;
