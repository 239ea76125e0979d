/*
 * Runs a chain of geometry kernels as if it were one: a request goes to the components in order
 * until one of them succeeds. An exception from a component counts as a refusal, so the next one
 * gets its turn. Conversion also asks the mapping for openings and then passes over components
 * that cannot cut. The order of the components and their chain flags belong together, so a clone
 * carries over both.
 */
#include "kestrum/hybrid_kernel.h"

#include "threads/forced_unwind.h"
#include "kernel/hybrid_model.h"
#include "kestrum/exception.h"
#include "kestrum/library_call.h"
#include "kestrum/logger.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/taxonomy/item.h"

#include <algorithm>
#include <optional>

namespace kestrum::geom {

namespace impl {

kestrum::file* hybrid_kernel_model(kestrum::file* file) {
    if (file == nullptr) {
        throw kestrum::exception("A hybrid kernel needs a model");
    }
    return file;
}

} // namespace impl

namespace kernels {

namespace {

// A component that has to subtract openings must offer booleans; "passthrough" never really does.
bool can_cut(const abstract_kernel& k) { return k.supports_boolean_operations() && k.backend_id() != "passthrough"; }

} // namespace

// The model is checked in the body, after the base and the members are built. If that throws, the
// destructor below does not run and the members clean up by themselves.
hybrid_kernel::hybrid_kernel(const std::string& name, kestrum::file* file, geom::settings& settings,
                             std::vector<std::unique_ptr<abstract_kernel>>&& components, kestrum::logger& logger)
    : abstract_kernel(name, settings, logger), components_(std::move(components)),
      file_(file) {
    const kestrum::impl::library_call call;
    mapping_.reset(impl::mapping_implementations().construct(impl::hybrid_kernel_model(file), settings, logger));
}

hybrid_kernel::~hybrid_kernel() {
    // Components are destroyed last to first, an order the vector's own destructor does not
    // promise, and before the mapping.
    while (!components_.empty()) {
        components_.pop_back();
    }
    mapping_.reset();
}

bool hybrid_kernel::convert(item_ptr item, results& out) {
    const bool has_openings = !mapping_->find_openings(item->instance).empty();
    // The first component lets its exceptions pass unreported; when nobody converts the item,
    // that failure is what the user needs to see.
    std::optional<std::string> first_failure;
    for (const auto& component : components_) {
        if (has_openings && !can_cut(*component)) {
            continue;
        }
        // Each attempt fills a list of its own, so what a component appended before failing never
        // reaches `out`. If the first of three throws, the second returns false and the third
        // converts, `out` holds just the third's results and the stored failure is dropped.
        results fresh;
        bool converted = false;
        try {
            converted = component->convert(item, fresh);
        } catch (const std::exception& e) {
            if (component->first_in_chain && !first_failure) {
                first_failure = e.what();
            }
        } catch (...) {
            kestrum::impl::pass_on_forced_unwind();
        }
        if (converted) {
            out = std::move(fresh);
            return true;
        }
    }
    // Still unset when the first component was passed over or merely returned false; no message is
    // written then.
    if (first_failure) {
        logger->message(kestrum::logger::error, "GEO", 27, *first_failure, item->instance);
    }
    return false;
}

bool hybrid_kernel::supports_boolean_operations() const {
    return std::any_of(components_.begin(), components_.end(),
                       [](const auto& c) { return c->supports_boolean_operations(); });
}

bool hybrid_kernel::apply_layerset(results& r, const layerset_information& info) {
    for (const auto& component : components_) {
        try {
            if (component->apply_layerset(r, info)) {
                return true;
            }
        } catch (...) {
            kestrum::impl::pass_on_forced_unwind();
        }
    }
    return false;
}

bool hybrid_kernel::apply_folded_layerset(results& r, const layerset_information& info,
                                          const std::map<express::base, layerset_information>& parts) {
    for (const auto& component : components_) {
        try {
            if (component->apply_folded_layerset(r, info, parts)) {
                return true;
            }
        } catch (...) {
            kestrum::impl::pass_on_forced_unwind();
        }
    }
    return false;
}

bool hybrid_kernel::convert_openings(const express::base& product,
                                     const std::vector<std::pair<item_ptr, taxonomy::matrix4>>& openings,
                                     const results& shapes, const taxonomy::matrix4& placement, results& out) {
    for (const auto& component : components_) {
        // True for an empty list, so without shapes the first component is asked; a single null
        // shape rules out every component.
        const bool made_them_all = std::all_of(shapes.begin(), shapes.end(), [&](const conversion_result& r) {
            return r.shape && component->accepts(*r.shape);
        });
        if (!made_them_all) {
            continue;
        }
        try {
            if (component->convert_openings(product, openings, shapes, placement, out)) {
                return true;
            }
        } catch (...) {
            kestrum::impl::pass_on_forced_unwind();
        }
    }
    return false;
}

abstract_kernel* hybrid_kernel::clone(kestrum::logger& log) const {
    const kestrum::impl::held_cancellation held;
    std::vector<std::unique_ptr<abstract_kernel>> clones;
    for (const auto& component : components_) {
        std::unique_ptr<abstract_kernel> c(component->clone(log));
        // The flags steer how a component treats failures: recover rethrows for the first in the
        // chain, and a collection tolerates a failed child in the last.
        c->first_in_chain = component->first_in_chain;
        c->last_in_chain = component->last_in_chain;
        clones.push_back(std::move(c));
    }
    geom::settings s = settings();
    // The clone shares the model pointer, while the constructor builds it a new mapping; the
    // caller owns the result.
    return new hybrid_kernel(backend, file_, s, std::move(clones), log);
}

} // namespace kernels
} // namespace kestrum::geom
