// A kernel plug-in whose entry point binds a kernel named "broken" and then throws. Each call of the
// entry point adds a line to the file named by KESTRUM_TEST_MARKER, when set, so that a test can
// count its runs whatever became of the library since.

#include "common/plugin_entry.h"
#include "kernels/test_kernel.h"
#include "kestrum/kernel_registry.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

using kestrum::geom::kernels::kernel_registry;

void note_the_call() {
    if (const char* path = std::getenv("KESTRUM_TEST_MARKER")) {
        if (std::FILE* f = std::fopen(path, "a")) {
            std::fputs("entry point\n", f);
            std::fclose(f);
        }
    }
}

void register_kernel(kernel_registry& registry, const kestrum::plugin::module& module) {
    note_the_call();
    registry.bind({"broken", true},
                  [](kestrum::file*, kestrum::geom::settings& s, kestrum::logger& log) {
                      return new kestrum::geom::test::test_kernel("broken", s, log,
                                                                  kestrum::geom::test::shells_only());
                  },
                  module);
    throw std::runtime_error("The broken kernel plug-in cannot register");
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::kernel, "geometry_kernel_broken", "", "")

extern "C" {
extern __attribute__((visibility("default"))) kernel_registry::registration_function kestrum_register_kernel_plugin_v1;
}

kernel_registry::registration_function kestrum_register_kernel_plugin_v1 = &register_kernel;
