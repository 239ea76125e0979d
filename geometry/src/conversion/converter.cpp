/*
 * Turns model instances into geometry by mapping an instance to a taxonomy item and letting the
 * kernel convert that item into results. For a product, the results then pass through the
 * converter stages, which rewrite one product_shapes value and extend its key, and end up in a
 * shared payload inside a new element. Another product with the same representation can be given
 * that payload without converting again. The plain convert() skips the stages and adds to the
 * timing totals instead.
 */
#include "kestrum/converter.h"

#include "conversion/converter_stages.h"

#include "kestrum/abstract_kernel.h"
#include "kestrum/abstract_mapping.h"
#include "kestrum/element.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/native.h"
#include "kestrum/schema.h"
#include "kestrum/taxonomy.h"
#include "kestrum/library_call.h"

#include <ctime>
#include <string>

namespace kestrum::geom {

namespace {

using settings_detail::ApplyLayerSets;
using settings_detail::UnifyShapes;
using settings_detail::UseWorldCoords;

// The handle itself when it refers to a live entity instance, else an empty handle.
express::entity entity_of(const express::base& instance) {
    // The expiry test has to come first, since the declaration is asked of the instance itself.
    if (instance.expired() || !instance.declaration()->as_entity()) {
        return express::entity();
    }
    return express::entity(instance);
}

// The context of a representation: its own identifier, else its context's type, else nothing.
std::string context_of(const express::base& representation) {
    const express::entity r = entity_of(representation);
    if (r.expired()) {
        return {};
    }
    // An identifier that is set wins even when it is an empty string; the context's type is
    // consulted only when the attribute is null.
    if (!r.get("RepresentationIdentifier").isNull()) {
        return r.get_value<std::string>("RepresentationIdentifier");
    }
    const express::entity context = entity_of(r.get_value<express::base>("ContextOfItems", express::base()));
    if (!context.expired() && !context.get("ContextType").isNull()) {
        return context.get_value<std::string>("ContextType");
    }
    return {};
}

// The parent's id, or -1 when there is none or it cannot be found (logged under `code`).
int parent_id_of(abstract_mapping& mapping, const express::entity& product, kestrum::logger& log, unsigned short code) {
    try {
        const express::base parent = mapping.get_parent(product, true);
        return parent.expired() ? -1 : static_cast<int>(parent.id());
    } catch (const std::exception& e) {
        log.message(kestrum::logger::error, "GEO", code, e.what(), express::base());
        return -1;
    }
}

double processor_seconds(std::clock_t from, std::clock_t to) {
    return static_cast<double>(to - from) / 1000000.0;
}

} // namespace

// The settings are read back from the mapping after its construction and then given to the kernel,
// so the converter and the kernel start from the values the mapping holds, not directly from s.
converter::converter(std::unique_ptr<kernels::abstract_kernel>&& k, kestrum::file* file, geom::settings& s,
                     kestrum::logger& log)
    : mapping(nullptr), kernel(std::move(k)), logger(&log) {
    const kestrum::impl::library_call call;
    mapping = impl::mapping_implementations().construct(file, s, log);
    settings_ = mapping->settings_;
    kernel->set_settings(settings_);
}

// The mapping is owned through a plain pointer and deleted here. Cancellation is held off
// meanwhile, because an unwind leaving a destructor would terminate the process.
converter::~converter() {
    const kestrum::impl::held_cancellation held;
    delete mapping;
}

native_element* converter::create_brep_for_representation_and_product(std::shared_ptr<taxonomy::item> item,
                                                                      const express::base& product,
                                                                      const std::shared_ptr<taxonomy::matrix4>& placement) {
    const kestrum::impl::library_call call;
    // The key starts as the id of the item's instance and grows with the stages. Item 120 with
    // layer set 45 and one opening 300 ends as "120-layerset-45-openings-300" when no style is
    // assigned and the shapes are not moved to world coordinates.
    impl::product_shapes shapes{entity_of(product), {}, placement, std::to_string(item->instance.id())};
    if (!kernel->convert(item, shapes.results)) {
        return nullptr;
    }
    if (settings_.get<ApplyLayerSets>().get()) {
        impl::apply_layer_sets(*mapping, *kernel, shapes);
    }
    impl::assign_style(*mapping, *logger, shapes);
    impl::force_space_transparency(settings_, shapes);

    const express::entity& p = shapes.product;
    const int parent = parent_id_of(*mapping, p, *logger, 32);
    const std::string name = p.get_value<std::string>("Name", std::string());
    const std::string guid = p.get_value<std::string>("GlobalId", std::string());
    const std::string type = p.declaration()->name();

    // Openings are cut while the results are still relative to the placement, which the kernel
    // receives beside them. Moving first would reset that placement to the identity. A false
    // result also rules out the later move, so the element keeps its placement.
    const bool movable = impl::subtract_openings(*mapping, *kernel, settings_, *logger, shapes);
    if (movable && settings_.get<UseWorldCoords>().get()) {
        impl::move_to_world_coords(shapes);
    }
    if (settings_.get<UnifyShapes>().get()) {
        impl::unify_shapes(*kernel, *logger, shapes);
    }

    // The payload is shared, which lets create_brep_for_processed_representation() hand the same
    // geometry to further products. The results are moved into it, so shapes.results must not be
    // read after this.
    auto payload = std::make_shared<native>(settings_, type, shapes.key);
    payload->results = std::move(shapes.results);
    return new native_element(payload->settings, static_cast<int>(p.id()), parent, name, type, guid,
                              context_of(item->instance), shapes.placement, p, payload);
}

native_element* converter::create_brep_for_representation_and_product(const express::base& representation,
                                                                      const express::base& product) {
    const kestrum::impl::library_call call;
    auto item = mapping->map(representation);
    // A representation that maps to nothing is replaced by an empty collection. It still carries
    // the instance, from which the other overload takes the key's id and the context.
    if (!item) {
        item = std::make_shared<taxonomy::collection>(representation);
    }
    const auto placed = taxonomy::cast<taxonomy::geom_item>(mapping->map(product));
    return create_brep_for_representation_and_product(item, product, placed->matrix);
}

// Only the identity and the placement are new here: settings, context and geometry come from the
// processed element, and the kernel is not called. Both elements then refer to one payload, so a
// change to it shows in both.
native_element* converter::create_brep_for_processed_representation(const express::base& product,
                                                                    const std::shared_ptr<taxonomy::matrix4>& placement,
                                                                    native_element* processed) {
    const kestrum::impl::library_call call;
    const express::entity p = entity_of(product);
    const int parent = parent_id_of(*mapping, p, *logger, 36);
    const std::string guid = p.get_value<std::string>("GlobalId");
    const std::string name = p.get_value<std::string>("Name", std::string());
    const std::string type = p.declaration()->name();
    return new native_element(processed->geometry->settings, static_cast<int>(p.id()), parent, name, type, guid,
                              processed->context, placement, p, processed->geometry);
}

std::vector<conversion_result> converter::convert(const express::base& instance) {
    const kestrum::impl::library_call call;
    const std::clock_t t0 = std::clock();
    const auto item = mapping->map(instance);
    std::vector<conversion_result> results;
    // An instance without an item gives an empty list, whereas a kernel failure throws; callers
    // can tell the two apart.
    if (!item) {
        return results;
    }
    const std::clock_t t1 = std::clock();
    if (!kernel->convert(item, results)) {
        throw std::runtime_error("Failed to convert item");
    }
    const std::clock_t t2 = std::clock();
    // The totals grow only after mapping and conversion have both succeeded, so a failed call adds
    // to neither.
    mapping_time += processor_seconds(t0, t1);
    geometry_time += processor_seconds(t1, t2);
    return results;
}

} // namespace kestrum::geom
