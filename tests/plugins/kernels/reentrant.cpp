// A kernel plug-in whose entry point constructs kernels while it runs: "reentrant" by name, from what
// it has bound so far, and a hybrid name that begins with it. It counts the calls of its entry point
// and keeps what the constructions gave.

#include "common/plugin_entry.h"
#include "kernels/test_kernel.h"
#include "kestrum/file.h"
#include "kestrum/kernel_registry.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"

#include <exception>
#include <string>

namespace {

int registrations = 0;
std::string outcome;

using kestrum::geom::kernels::kernel_registry;

void register_kernel(kernel_registry& registry, const kestrum::plugin::module& module) {
    ++registrations;
    registry.bind({"reentrant", true},
                  [](kestrum::file*, kestrum::geom::settings& s, kestrum::logger& log) {
                      return new kestrum::geom::test::test_kernel("reentrant", s, log,
                                                                  kestrum::geom::test::shells_only());
                  },
                  module);
    kestrum::geom::settings s;
    kestrum::logger log;
    outcome = kestrum::geom::kernels::construct(nullptr, "Reentrant", s, log)->backend_id();
    // A hybrid name is only parsed for a model; an empty one of a schema of its own will do. A model
    // needs its schema's root entity.
    auto* root = new kestrum::entity("IfcRoot", 0, true, nullptr);
    root->set_attributes({}, {});
    const kestrum::schema_definition schema("KESTRUM_REENTRANT_TEST", {root});
    kestrum::file model(&schema, kestrum::filetype::spf, "", log);
    try {
        kestrum::geom::kernels::construct(&model, "hybrid-reentrant-nosuch", s, log);
    } catch (const std::exception& e) {
        outcome += std::string("; ") + e.what();
    }
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::kernel, "geometry_kernel_reentrant", "", "")

extern "C" {
extern __attribute__((visibility("default"))) kernel_registry::registration_function kestrum_register_kernel_plugin_v1;
__attribute__((visibility("default"))) int kestrum_test_kernel_registrations() { return registrations; }
__attribute__((visibility("default"))) const char* kestrum_test_kernel_reentry_outcome() { return outcome.c_str(); }
}

kernel_registry::registration_function kestrum_register_kernel_plugin_v1 = &register_kernel;
