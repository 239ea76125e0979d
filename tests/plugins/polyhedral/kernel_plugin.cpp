// The polyhedral kernel plug-in.

#include "common/plugin_entry.h"
#include "kestrum/kernel_registry.h"
#include "polyhedral/polyhedral_kernel.h"

namespace {

using kestrum::geom::kernels::kernel_registry;

void register_kernel(kernel_registry& registry, const kestrum::plugin::module& module) {
    registry.bind({kestrum::geom::polyhedral::backend_name, false},
                  [](kestrum::file*, kestrum::geom::settings& s, kestrum::logger& log) {
                      // The file argument goes unused, since the kernel is built from the settings
                      // and logger alone.
                      return new kestrum::geom::polyhedral::polyhedral_kernel(s, log);
                  },
                  module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::kernel, "geometry_kernel_polyhedral", "", "")

extern "C" {
// The definition below takes its C linkage and default visibility from this earlier declaration.
extern __attribute__((visibility("default"))) kernel_registry::registration_function kestrum_register_kernel_plugin_v1;
}

// The exported symbol is a variable, so a lookup by name yields the address of this pointer, to be
// read once before the call.
kernel_registry::registration_function kestrum_register_kernel_plugin_v1 = &register_kernel;
