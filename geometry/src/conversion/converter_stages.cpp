/*
 * Rewrites the shapes of one product step by step, each function taking the same product_shapes
 * and changing its results, placement or key in place. The mapping answers questions about the
 * product, such as its layers, style and openings, and the kernel does the geometric work. Opening
 * subtraction expects results that still stand under the product's placement, so the move to world
 * coordinates has to follow it. Functions that find nothing to do return with the shapes as they
 * were.
 */
#include "conversion/converter_stages.h"

#include "threads/forced_unwind.h"
#include "kestrum/abstract_kernel.h"
#include "kestrum/abstract_mapping.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy.h"

#include <map>
#include <tuple>

namespace kestrum::geom::impl {

namespace {

using settings_detail::ApplyLayerSets;
using settings_detail::DisableOpeningSubtractions;
using settings_detail::ForceSpaceTransparency;
using settings_detail::MaxVoidsPerElement;

using opening_list = std::vector<std::pair<kernels::abstract_kernel::item_ptr, taxonomy::matrix4>>;

// Each opening's body with the opening's placement; openings without a body are left out.
opening_list opening_bodies(abstract_mapping& mapping, const std::vector<express::base>& openings) {
    opening_list list;
    for (const auto& o : openings) {
        const auto g = mapping.map(o);
        const express::base body = mapping.get_opening_body(o);
        if (!body.expired()) {
            const auto placed = taxonomy::cast<taxonomy::geom_item>(g);
            // An opening without a matrix gets a default one, so each entry carries a placement by
            // value.
            list.emplace_back(mapping.map(body), placed->matrix ? *placed->matrix : taxonomy::matrix4());
        }
    }
    // Mapping a body can yield null. Such entries are removed so that the kernel is given no null
    // items, and a list left empty tells the caller there is nothing to cut.
    std::erase_if(list, [](const auto& pair) { return !pair.first; });
    return list;
}

} // namespace

void apply_layer_sets(abstract_mapping& mapping, kernels::abstract_kernel& kernel, product_shapes& shapes) {
    layerset_information info;
    int id = 0;
    // Without layer information neither the results nor the key change.
    if (!mapping.get_layerset_information(shapes.product, info, id)) {
        return;
    }
    shapes.key += "-layerset-" + std::to_string(id);
    std::vector<std::tuple<connection_type, connection_type, express::base>> parts;
    if (mapping.get_folded_layerset_parts(shapes.product, parts)) {
        std::map<express::base, layerset_information> by_part;
        for (const auto& part : parts) {
            const express::base& instance = std::get<2>(part);
            // A part that occurs several times is looked up once. The lookup writes straight into
            // the map entry created by by_part[instance]; its id is discarded, because the key
            // already names the product's own layer set.
            if (by_part.find(instance) == by_part.end()) {
                int scratch = 0;
                mapping.get_layerset_information(instance, by_part[instance], scratch);
            }
        }
        kernel.apply_folded_layerset(shapes.results, info, by_part);
    } else {
        kernel.apply_layerset(shapes.results, info);
    }
}

void assign_style(abstract_mapping& mapping, kestrum::logger& logger, product_shapes& shapes) {
    express::base source = mapping.get_style_source(shapes.product);
    // The product's own style source comes first, and the owner's is used only when the product
    // has none.
    if (source.expired()) {
        const express::base owner = mapping.get_style_owner(shapes.product);
        if (!owner.expired()) {
            source = mapping.get_style_source(owner);
        }
    }
    if (source.expired()) {
        // One unstyled result is enough for the warning, and the loop stops there, so a product is
        // reported once however many of its shapes lack a style.
        for (const auto& result : shapes.results) {
            if (!result.style) {
                logger.message(kestrum::logger::warning, "GEO", 31, "No material and surface styles for:",
                               shapes.product);
                break;
            }
        }
        return;
    }
    const auto mapped = mapping.map(source);
    if (!mapped) {
        return;
    }
    const auto s = taxonomy::cast<taxonomy::style>(mapped);
    bool assigned = false;
    for (auto& result : shapes.results) {
        if (!result.style) {
            result.style = s;
            assigned = true;
        }
    }
    // The key changes only if some result took the style. Shapes that all brought their own look
    // the same whatever the product's material, so the material does not belong in their key.
    if (assigned) {
        shapes.key += "-material-" + std::to_string(source.id());
    }
}

void force_space_transparency(const geom::settings& settings, product_shapes& shapes) {
    const auto& transparency = settings.get<ForceSpaceTransparency>();
    if (!transparency.value || shapes.product.expired() || !shapes.product.declaration()->is("IfcSpace")) {
        return;
    }
    // Spaces are made see-through on a copy of each style, so that a wall sharing a style with a
    // space keeps its own look.
    std::map<taxonomy::style*, std::shared_ptr<taxonomy::style>> copies;
    for (auto& r : shapes.results) {
        if (!r.style) {
            continue;
        }
        // The map is keyed by the original style, so results that shared one style go on sharing
        // one copy. With styles A, A and B, two clones are made and the first two results point to
        // the same one.
        auto& copy = copies[r.style.get()];
        if (!copy) {
            copy.reset(static_cast<taxonomy::style*>(r.style->clone_()));
            copy->transparency = *transparency.value;
        }
        r.style = copy;
    }
}

bool subtract_openings(abstract_mapping& mapping, kernels::abstract_kernel& kernel, const geom::settings& settings,
                       kestrum::logger& logger, product_shapes& shapes) {
    const express::entity& p = shapes.product;
    const std::vector<express::base> openings = mapping.find_openings(p);
    const auto& max_voids = settings.get<MaxVoidsPerElement>();
    // An unset or zero maximum means no limit. With a limit of 10, ten openings are still cut and
    // eleven are all left alone. The result is true in that case, because the uncut shapes are
    // complete and may be moved.
    const int limit = max_voids.value ? *max_voids.value : 0;
    if (limit > 0 && openings.size() > static_cast<std::size_t>(limit)) {
        logger.message(kestrum::logger::warning, "GEO", 403,
                       "Element has more openings than the maximum allowed. Openings will not be processed for this "
                       "element:",
                       p);
        return true;
    }
    if (openings.empty() || settings.get<DisableOpeningSubtractions>().get()) {
        return true;
    }
    // The ids follow in the order in which the openings were found: openings 12 and 15 add
    // "-openings-12-15". This happens before the cut, so the key also names them when the
    // subtraction fails.
    shapes.key += "-openings";
    for (const auto& o : openings) {
        shapes.key += '-';
        shapes.key += std::to_string(o.id());
    }
    std::vector<conversion_result> subtracted;
    bool failed = false;
    try {
        const opening_list list = opening_bodies(mapping, openings);
        // When no opening has a usable body, the shapes pass through unchanged without a call to
        // the kernel.
        if (list.empty()) {
            subtracted = shapes.results;
        } else if (!kernel.convert_openings(p, list, shapes.results,
                                            shapes.placement ? *shapes.placement : taxonomy::matrix4(), subtracted)) {
            logger.message(kestrum::logger::error, "GEO", 33, "Failed to process openings for:", p);
            failed = true;
        }
    } catch (const std::exception& e) {
        logger.message(kestrum::logger::error, "GEO", 33, std::string("Error processing openings for: ") + e.what() + ":",
                       p);
        failed = true;
    } catch (...) {
        kestrum::impl::pass_on_forced_unwind();
        logger.message(kestrum::logger::error, "GEO", 34, "Error processing openings for:", p);
    }
    // A kernel that gave up half way leaves the shapes without openings, where the product
    // stands, rather than losing some of them.
    if (failed && subtracted.size() < shapes.results.size()) {
        return false;
    }
    shapes.results = std::move(subtracted);
    return true;
}

void move_to_world_coords(product_shapes& shapes) {
    // The results take over the placement before it is reset. In the other order they would be
    // multiplied by the identity and lose their position.
    for (auto& result : shapes.results) {
        result.prepend(shapes.placement);
    }
    shapes.placement = taxonomy::make<taxonomy::matrix4>();
    shapes.key += "-world-coords";
}

void unify_shapes(kernels::abstract_kernel& kernel, kestrum::logger& logger, product_shapes& shapes) {
    try {
        // The kernel fills a separate vector, so output left half done by a false return or an
        // exception does not replace the results.
        std::vector<conversion_result> unified;
        if (kernel.unify_shapes(shapes.results, unified)) {
            shapes.results = std::move(unified);
        }
    } catch (const std::exception& e) {
        logger.message(kestrum::logger::error, "GEO", 35, e.what(), express::base());
    }
}

} // namespace kestrum::geom::impl
