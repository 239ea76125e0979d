// A kernel plug-in binding the test kernel under TEST_KERNEL_NAME; it converts edges and shells.
// Built once per name; every build counts the calls of its entry point.

#include "common/plugin_entry.h"
#include "kernels/test_kernel.h"
#include "kestrum/kernel_registry.h"

namespace {

int registrations = 0;

using kestrum::geom::kernels::kernel_registry;

void register_kernel(kernel_registry& registry, const kestrum::plugin::module& module) {
    ++registrations;
    registry.bind({TEST_KERNEL_NAME, true},
                  [](kestrum::file*, kestrum::geom::settings& s, kestrum::logger& log) {
                      kestrum::geom::test::kernel_options options;
                      options.edges = true;
                      options.shells = true;
                      return new kestrum::geom::test::test_kernel(TEST_KERNEL_NAME, s, log, options);
                  },
                  module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::kernel, TEST_KERNEL_ID, "", "")

extern "C" {
extern __attribute__((visibility("default"))) kernel_registry::registration_function kestrum_register_kernel_plugin_v1;
__attribute__((visibility("default"))) int kestrum_test_kernel_registrations() { return registrations; }
}

kernel_registry::registration_function kestrum_register_kernel_plugin_v1 = &register_kernel;
