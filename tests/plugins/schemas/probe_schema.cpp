// A schema plug-in for the registry's tests: it serves an empty schema named PROBE_SCHEMA and counts
// how often its factory runs.
#include "common/plugin_entry.h"
#include "kestrum/schema.h"

#include <atomic>
#include <memory>

namespace {

std::unique_ptr<kestrum::schema_definition> built;
std::atomic<int> factory_calls{0};

const kestrum::schema_definition& get_schema() {
    ++factory_calls;
    if (!built) {
        built = std::make_unique<kestrum::schema_definition>(PROBE_SCHEMA, std::vector<const kestrum::declaration*>{});
    }
    return *built;
}

void clear_schema() { built.reset(); }

void register_probe(kestrum::schema_registry& registry, const kestrum::plugin::module& module) {
    registry.bind(PROBE_SCHEMA, &get_schema, &clear_schema, module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::parse_schema, "parse_schema_probe", PROBE_SCHEMA, "")

extern "C" {
extern kestrum::schema_registry::registration_function kestrum_register_schema_plugin_v1;
int probe_factory_calls();
}

kestrum::schema_registry::registration_function kestrum_register_schema_plugin_v1 = &register_probe;

int probe_factory_calls() { return factory_calls; }
