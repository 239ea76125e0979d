// The mapping plug-in of the test schema IFC4X3_TEST. It maps nothing; it reports openings for
// every instance of the entity IfcWall, notes the instances it was asked about, and its settings
// initialisation throws when the host asks it to.

#include "common/plugin_entry.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/schema.h"

#include <cstdint>
#include <utility>
#include <stdexcept>
#include <vector>

namespace {

using express::base;
using kestrum::geom::impl::mapping_registry;

int registrations = 0;
bool fail_settings = false;
std::vector<std::uint32_t> asked_for_openings;

class test_mapping : public kestrum::geom::abstract_mapping {
public:
    using abstract_mapping::abstract_mapping;

    std::shared_ptr<kestrum::geom::taxonomy::item> map(const base&) override { return nullptr; }
    void get_representations(std::vector<kestrum::geom::geometry_conversion_task>&,
                             const std::vector<kestrum::geom::representation_filter>&) override {}
    base get_parent(const base&, bool) override { return base(); }
    std::vector<base> find_openings(const base& instance) override {
        if (instance.expired()) {
            asked_for_openings.push_back(0);
            return {};
        }
        asked_for_openings.push_back(instance.id());
        if (instance.declaration()->is("IfcWall")) {
            return {instance};
        }
        return {};
    }
    void initialize_settings() override {
        if (fail_settings) {
            throw std::runtime_error("Test mapping settings refused");
        }
    }
    bool get_layerset_information(const base&, kestrum::geom::layerset_information&, int&) override { return false; }
    bool get_folded_layerset_parts(
        const base&,
        std::vector<std::tuple<kestrum::geom::connection_type, kestrum::geom::connection_type, base>>&) override {
        return false;
    }
    base get_style_owner(const base&) override { return base(); }
    base get_style_source(const base&) override { return base(); }
    base get_opening_body(const base&) override { return base(); }
};

void register_mapping(mapping_registry& registry, const kestrum::plugin::module& module) {
    ++registrations;
    registry.bind(TEST_MAPPING_SCHEMA,
                  [](kestrum::file*, kestrum::geom::settings& s, kestrum::logger&) { return new test_mapping(s); },
                  module);
}

} // namespace

KESTRUM_TEST_PLUGIN_ENTRY(kestrum::plugin::mapping, TEST_MAPPING_ID, TEST_MAPPING_METADATA_SCHEMA, "")

extern "C" {
extern __attribute__((visibility("default"))) mapping_registry::registration_function kestrum_register_mapping_plugin_v1;

__attribute__((visibility("default"))) int kestrum_test_mapping_registrations() { return registrations; }
__attribute__((visibility("default"))) void kestrum_test_mapping_fail_settings(bool fail) { fail_settings = fail; }
// The ids of the instances find_openings was asked about (0 for none), oldest first; cleared by the call.
__attribute__((visibility("default"))) std::vector<std::uint32_t> kestrum_test_mapping_openings_asked() {
    return std::exchange(asked_for_openings, {});
}
}

mapping_registry::registration_function kestrum_register_mapping_plugin_v1 = &register_mapping;
