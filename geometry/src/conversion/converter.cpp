#include "kestrum/converter.h"

#include "kestrum/abstract_kernel.h"
#include "kestrum/abstract_mapping.h"
#include "kestrum/element.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/native.h"
#include "kestrum/schema.h"
#include "kestrum/taxonomy.h"

#include <ctime>
#include <map>
#include <string>

namespace kestrum::geom {

namespace {

using settings_detail::ApplyLayerSets;
using settings_detail::DisableOpeningSubtractions;
using settings_detail::ForceSpaceTransparency;
using settings_detail::MaxVoidsPerElement;
using settings_detail::UnifyShapes;
using settings_detail::UseWorldCoords;

// The handle itself when it refers to a live entity instance, else an empty handle.
express::entity entity_of(const express::base& instance) {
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

// Spaces are made see-through on a copy of each style, so that a wall sharing a style with a
// space keeps its own look.
void force_transparency(std::vector<conversion_result>& results, double transparency) {
    std::map<taxonomy::style*, std::shared_ptr<taxonomy::style>> copies;
    for (auto& r : results) {
        if (!r.style) {
            continue;
        }
        auto& copy = copies[r.style.get()];
        if (!copy) {
            copy.reset(static_cast<taxonomy::style*>(r.style->clone_()));
            copy->transparency = transparency;
        }
        r.style = copy;
    }
}

double processor_seconds(std::clock_t from, std::clock_t to) {
    return static_cast<double>(to - from) / 1000000.0;
}

} // namespace

converter::converter(std::unique_ptr<kernels::abstract_kernel>&& k, kestrum::file* file, geom::settings& s,
                     kestrum::logger& log)
    : mapping(nullptr), kernel(std::move(k)), logger(&log) {
    mapping = impl::mapping_implementations().construct(file, s, log);
    settings_ = mapping->settings_;
    kernel->set_settings(settings_);
}

converter::~converter() {
    delete mapping;
}

native_element* converter::create_brep_for_representation_and_product(std::shared_ptr<taxonomy::item> item,
                                                                      const express::base& product,
                                                                      const std::shared_ptr<taxonomy::matrix4>& placement) {
    const express::entity p = entity_of(product);
    std::shared_ptr<taxonomy::matrix4> m = placement;
    std::string key = std::to_string(item->instance.id());

    std::vector<conversion_result> r;
    if (!kernel->convert(item, r)) {
        return nullptr;
    }

    if (settings_.get<ApplyLayerSets>().get()) {
        layerset_information info;
        int id = 0;
        if (mapping->get_layerset_information(p, info, id)) {
            key += "-layerset-" + std::to_string(id);
            std::vector<std::tuple<connection_type, connection_type, express::base>> parts;
            if (mapping->get_folded_layerset_parts(p, parts)) {
                std::map<express::base, layerset_information> by_part;
                for (const auto& part : parts) {
                    const express::base& instance = std::get<2>(part);
                    if (by_part.find(instance) == by_part.end()) {
                        int scratch = 0;
                        mapping->get_layerset_information(instance, by_part[instance], scratch);
                    }
                }
                kernel->apply_folded_layerset(r, info, by_part);
            } else {
                kernel->apply_layerset(r, info);
            }
        }
    }

    express::base source = mapping->get_style_source(p);
    if (source.expired()) {
        const express::base owner = mapping->get_style_owner(p);
        if (!owner.expired()) {
            source = mapping->get_style_source(owner);
        }
    }
    if (!source.expired()) {
        if (const auto mapped = mapping->map(source)) {
            const auto s = taxonomy::cast<taxonomy::style>(mapped);
            bool assigned = false;
            for (auto& result : r) {
                if (!result.style) {
                    result.style = s;
                    assigned = true;
                }
            }
            if (assigned) {
                key += "-material-" + std::to_string(source.id());
            }
        }
    } else {
        for (const auto& result : r) {
            if (!result.style) {
                logger->message(kestrum::logger::warning, "GEO", 31, "No material and surface styles for:", p);
                break;
            }
        }
    }

    const auto& transparency = settings_.get<ForceSpaceTransparency>();
    if (transparency.value && !p.expired() && p.declaration()->is("IfcSpace")) {
        force_transparency(r, *transparency.value);
    }

    const int parent = parent_id_of(*mapping, p, *logger, 32);
    const std::string name = p.get_value<std::string>("Name", std::string());
    const std::string guid = p.get_value<std::string>("GlobalId", std::string());
    const std::string type = p.declaration()->name();

    const std::vector<express::base> openings = mapping->find_openings(p);
    const auto& max_voids = settings_.get<MaxVoidsPerElement>();
    const int limit = max_voids.value ? *max_voids.value : 0;
    bool world_coords = settings_.get<UseWorldCoords>().get();
    if (limit > 0 && openings.size() > static_cast<std::size_t>(limit)) {
        logger->message(kestrum::logger::warning, "GEO", 403,
                        "Element has more openings than the maximum allowed. Openings will not be processed for this "
                        "element:",
                        p);
    } else if (!openings.empty() && !settings_.get<DisableOpeningSubtractions>().get()) {
        key += "-openings";
        for (const auto& o : openings) {
            key += "-" + std::to_string(o.id());
        }
        std::vector<conversion_result> o_results;
        bool failed = false;
        try {
            std::vector<std::pair<kernels::abstract_kernel::item_ptr, taxonomy::matrix4>> list;
            for (const auto& o : openings) {
                const auto g = mapping->map(o);
                const express::base body = mapping->get_opening_body(o);
                if (!body.expired()) {
                    const auto placed = taxonomy::cast<taxonomy::geom_item>(g);
                    list.emplace_back(mapping->map(body), placed->matrix ? *placed->matrix : taxonomy::matrix4());
                }
            }
            std::erase_if(list, [](const auto& pair) { return !pair.first; });
            if (list.empty()) {
                o_results = r;
            } else if (!kernel->convert_openings(p, list, r, m ? *m : taxonomy::matrix4(), o_results)) {
                logger->message(kestrum::logger::error, "GEO", 33, "Failed to process openings for:", p);
                failed = true;
            }
        } catch (const std::exception& e) {
            logger->message(kestrum::logger::error, "GEO", 33,
                            std::string("Error processing openings for: ") + e.what() + ":", p);
            failed = true;
        } catch (...) {
            logger->message(kestrum::logger::error, "GEO", 34, "Error processing openings for:", p);
        }
        // A kernel that gave up half way leaves the shapes without openings, where the product
        // stands, rather than losing some of them.
        if (failed && o_results.size() < r.size()) {
            world_coords = false;
        } else {
            r = std::move(o_results);
        }
    }

    if (world_coords) {
        for (auto& result : r) {
            result.prepend(m);
        }
        m = taxonomy::make<taxonomy::matrix4>();
        key += "-world-coords";
    }

    if (settings_.get<UnifyShapes>().get()) {
        try {
            std::vector<conversion_result> unified;
            if (kernel->unify_shapes(r, unified)) {
                r = std::move(unified);
            }
        } catch (const std::exception& e) {
            logger->message(kestrum::logger::error, "GEO", 35, e.what(), express::base());
        }
    }

    auto payload = std::make_shared<native>(settings_, type, key);
    payload->results = std::move(r);
    return new native_element(payload->settings, static_cast<int>(p.id()), parent, name, type, guid,
                              context_of(item->instance), m, p, payload);
}

native_element* converter::create_brep_for_representation_and_product(const express::base& representation,
                                                                      const express::base& product) {
    auto item = mapping->map(representation);
    if (!item) {
        item = std::make_shared<taxonomy::collection>(representation);
    }
    const auto placed = taxonomy::cast<taxonomy::geom_item>(mapping->map(product));
    return create_brep_for_representation_and_product(item, product, placed->matrix);
}

native_element* converter::create_brep_for_processed_representation(const express::base& product,
                                                                    const std::shared_ptr<taxonomy::matrix4>& placement,
                                                                    native_element* processed) {
    const express::entity p = entity_of(product);
    const int parent = parent_id_of(*mapping, p, *logger, 36);
    const std::string guid = p.get_value<std::string>("GlobalId");
    const std::string name = p.get_value<std::string>("Name", std::string());
    const std::string type = p.declaration()->name();
    return new native_element(processed->geometry->settings, static_cast<int>(p.id()), parent, name, type, guid,
                              processed->context, placement, p, processed->geometry);
}

std::vector<conversion_result> converter::convert(const express::base& instance) {
    const std::clock_t t0 = std::clock();
    const auto item = mapping->map(instance);
    std::vector<conversion_result> results;
    if (!item) {
        return results;
    }
    const std::clock_t t1 = std::clock();
    if (!kernel->convert(item, results)) {
        throw std::runtime_error("Failed to convert item");
    }
    const std::clock_t t2 = std::clock();
    mapping_time += processor_seconds(t0, t1);
    geometry_time += processor_seconds(t1, t2);
    return results;
}

} // namespace kestrum::geom
