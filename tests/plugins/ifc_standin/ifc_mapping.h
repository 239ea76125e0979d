#pragma once

// The stand-in mapping of the IFC schemas: enough of IFC to turn the Body representations of
// ordinary building models into extrusions, face sets, breps and mapped items, with placements,
// surface colours and openings. subset.h lists what it reads; everything else is refused.

#include "kestrum/abstract_mapping.h"
#include "kestrum/taxonomy.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace kestrum {
class file;
}

namespace kestrum::geom::standin {

class ifc_mapping : public abstract_mapping {
public:
    using base = express::base;

    ifc_mapping(kestrum::file* file, const geom::settings& s);

    // Products map to an empty collection placed where the product stands, representations to a
    // collection of their items, surface styles to styles; a representation item outside the
    // subset throws "Unsupported <entity>". An instance maps to one item for as long as that item is
    // in use; an item nobody holds any more is not kept, so that a conversion's memory stays that of
    // the records under way rather than of every record converted so far.
    // Representations and mapped items nest to any depth; one that contains itself, directly or
    // further down, throws "Cyclic reference to #<id>=<entity>".
    std::shared_ptr<taxonomy::item> map(const base& instance) override;
    // One task per Body representation, with the products that use it (openings excepted) in
    // id order; a product is left out when a filter refuses it. The products of a task share the
    // first one's conversion, so a product whose openings the conversion subtracts gets a task of
    // its own.
    void get_representations(std::vector<geometry_conversion_task>& tasks,
                             const std::vector<representation_filter>& filters) override;
    // The aggregate, spatial structure or voided element the product belongs to.
    base get_parent(const base& product, bool with_placement) override;
    // The openings voiding an element, in id order.
    std::vector<base> find_openings(const base& instance) override;
    // Reads the project's length unit: the mapping gives every length in metres, and LengthUnit
    // says how large the file's unit is in them.
    void initialize_settings() override;
    bool get_layerset_information(const base&, layerset_information&, int&) override { return false; }
    bool get_folded_layerset_parts(const base&,
                                   std::vector<std::tuple<connection_type, connection_type, base>>&) override {
        return false;
    }
    // Styles come with the representation items; products carry none of their own.
    base get_style_owner(const base&) override { return base(); }
    base get_style_source(const base&) override { return base(); }
    // The opening's Body representation.
    base get_opening_body(const base& opening) override;

private:
    // A representation or mapped item on its way to a collection: the instances still to map into
    // its children.
    struct nesting {
        express::entity instance;
        std::shared_ptr<taxonomy::collection> out;
        std::vector<base> parts;
        std::size_t next = 0;
    };

    // Whether the instance maps to a collection of further mapped instances.
    static bool nests_items(const express::entity& instance);
    // The collection of a representation or mapped item, placed and ready for its children.
    nesting begin_nesting(const express::entity& instance) const;
    std::shared_ptr<taxonomy::item> map_nested(const express::entity& instance);
    std::shared_ptr<taxonomy::item> map_uncached(const express::entity& instance);
    // The item the instance maps to while it is in use; null when it was never mapped or is gone.
    std::shared_ptr<taxonomy::item> cached(const base& instance) const;
    void remember(const base& instance, const std::shared_ptr<taxonomy::item>& item);
    std::shared_ptr<taxonomy::collection> product(const express::entity& product);
    // Whether converting the product subtracts openings from its shapes, as the settings allow.
    bool subtracts_openings(const base& product);
    std::shared_ptr<taxonomy::geom_item> representation_item(const express::entity& item);
    std::shared_ptr<taxonomy::style> surface_style(const express::entity& style);
    // The style an IfcStyledItem gives the item; null when none.
    std::shared_ptr<taxonomy::style> item_style(const express::entity& item);

    kestrum::file* file_;
    // The size of the file's length unit in metres; lengths read are multiplied by it.
    double length_unit_ = 1.0;
    std::unordered_map<base, std::weak_ptr<taxonomy::item>> mapped_;
};

// The product's first Body representation; an empty handle when it has none.
express::base body_representation(const express::entity& product);

} // namespace kestrum::geom::standin
