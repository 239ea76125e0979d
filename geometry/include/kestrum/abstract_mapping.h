#pragma once

// The translation of one schema's instances into taxonomy items, and the records it hands to the
// conversion engine. Mappings come from plug-ins, one per schema.
//
// The order of the virtual operations is part of the plug-in interface: never reorder them.

#include "kestrum/express.h"
#include "kestrum/settings.h"

#include <functional>
#include <memory>
#include <tuple>
#include <vector>

namespace kestrum::geom::taxonomy {
class item;
}

namespace kestrum::geom {

// One representation to convert and the products that use it: the first is converted in full,
// the others reuse its geometry.
struct geometry_conversion_task {
    int index = 0;
    express::base representation;
    std::vector<express::base> products;
};

// A material-layer description, agreed between mapping and kernel plug-ins; the engine only
// creates empty records and passes them on.
class layerset_information {
public:
    // Polymorphic parts owned by the record.
    class part {
    public:
        virtual ~part();
    };

    std::vector<double> values;
    std::vector<std::shared_ptr<void>> shared;
    std::vector<std::unique_ptr<part>> owned;
};

// How a folded layer-set part connects at its ends; the values are agreed between plug-ins.
enum class connection_type : int {};

// Decides whether the iterator converts a product; handed unchanged to get_representations.
using representation_filter = std::function<bool(const express::base&)>;

class abstract_mapping {
public:
    // The mapping's own copy, adjusted by initialize_settings.
    geom::settings settings_;

private:
    void* plugin_state_ = nullptr;

public:
    // Cleared by the iterator before asking for tasks when it converts on several threads.
    bool single_threaded = true;

    explicit abstract_mapping(const geom::settings& s) : settings_(s) {}
    abstract_mapping(const abstract_mapping&) = delete;
    abstract_mapping& operator=(const abstract_mapping&) = delete;
    virtual ~abstract_mapping();

    // The item for a representation, style, material, opening, product or other instance; null when
    // the instance maps to nothing. A product maps to a geom_item placed where the product stands.
    virtual std::shared_ptr<taxonomy::item> map(const express::base& instance) = 0;
    // Appends one task per representation to convert.
    virtual void get_representations(std::vector<geometry_conversion_task>& tasks,
                                     const std::vector<representation_filter>& filters) = 0;
    // The product's parent; an empty handle when there is none.
    virtual express::base get_parent(const express::base& product, bool with_placement) = 0;
    // A slot of the mapping interface the engine never calls.
    virtual void reserved_slot_1();
    // The opening instances to subtract, in order.
    virtual std::vector<express::base> find_openings(const express::base& instance) = 0;
    // Adjusts settings_ once, right after creation.
    virtual void initialize_settings() = 0;
    virtual bool get_layerset_information(const express::base& product, layerset_information& out, int& id) = 0;
    virtual bool get_folded_layerset_parts(
        const express::base& product,
        std::vector<std::tuple<connection_type, connection_type, express::base>>& parts) = 0;
    // The object whose style applies when the product has none; empty when none.
    virtual express::base get_style_owner(const express::base& product) = 0;
    // The instance that carries the object's surface style; empty when none.
    virtual express::base get_style_source(const express::base& object) = 0;
    // Slots of the mapping interface the engine never calls.
    virtual void reserved_slot_2();
    virtual void reserved_slot_3();
    // The instance whose mapped item is the opening's solid; empty when none.
    virtual express::base get_opening_body(const express::base& opening) = 0;
};

} // namespace kestrum::geom
