#pragma once

// The test mapping: it maps nothing, reports openings for every instance of the entity IfcWall,
// notes the ids of the instances it was asked about (0 for none), and its settings initialisation
// throws when told to.

#include "kestrum/abstract_mapping.h"
#include "kestrum/schema.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace kestrum::geom::test {

struct mapping_probe {
    bool fail_settings = false;
    std::vector<std::uint32_t> asked_for_openings;
};

class test_mapping : public abstract_mapping {
public:
    using base = express::base;

    test_mapping(const geom::settings& s, mapping_probe& probe) : abstract_mapping(s), probe_(probe) {}

    std::shared_ptr<taxonomy::item> map(const base&) override { return nullptr; }
    void get_representations(std::vector<geometry_conversion_task>&, const std::vector<representation_filter>&) override {}
    base get_parent(const base&, bool) override { return base(); }
    std::vector<base> find_openings(const base& instance) override {
        if (instance.expired()) {
            probe_.asked_for_openings.push_back(0);
            return {};
        }
        probe_.asked_for_openings.push_back(instance.id());
        if (instance.declaration()->is("IfcWall")) {
            return {instance};
        }
        return {};
    }
    void initialize_settings() override {
        if (probe_.fail_settings) {
            throw std::runtime_error("Test mapping settings refused");
        }
    }
    bool get_layerset_information(const base&, layerset_information&, int&) override { return false; }
    bool get_folded_layerset_parts(const base&, std::vector<std::tuple<connection_type, connection_type, base>>&) override {
        return false;
    }
    base get_style_owner(const base&) override { return base(); }
    base get_style_source(const base&) override { return base(); }
    base get_opening_body(const base&) override { return base(); }

private:
    mapping_probe& probe_;
};

} // namespace kestrum::geom::test
