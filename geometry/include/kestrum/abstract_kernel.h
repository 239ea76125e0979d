#pragma once

// The contract between the conversion engine and a geometry kernel. A kernel derives from
// abstract_kernel and overrides the conversions of the item classes it knows; the base class
// dispatches items by kind, retries them through upgrades, caches results by structure, converts
// collections and reports what no conversion handled.
//
// The order of the virtual operations is part of the plug-in interface: never reorder them.

#include "kestrum/conversion_result.h"
#include "kestrum/express.h"
#include "kestrum/kernel_errors.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy/order.h"

#include <cstddef>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrum {
class logger;
}

namespace kestrum::geom {
class layerset_information;
}

namespace kestrum::geom::taxonomy {
class point3;
class direction3;
class line;
class circle;
class ellipse;
class bspline_curve;
class edge;
class loop;
class shell;
class face;
class extrusion;
class node;
class colour;
class boolean_result;
class plane;
class offset_curve;
class revolve;
class bspline_surface;
class cylinder;
class sphere;
class torus;
class solid;
class sweep_along_curve;
class loft;
class collection;
class function_item;
class functor_item;
class piecewise_function;
class gradient_function;
class cant_function;
class offset_function;
} // namespace kestrum::geom::taxonomy

namespace kestrum::geom::kernels {

class abstract_kernel {
public:
    using results = std::vector<conversion_result>;
    using item_ptr = std::shared_ptr<taxonomy::item>;

    // Results by item, compared by structure: equal items share one entry.
    std::unordered_map<item_ptr, results, taxonomy::hash_functor, taxonomy::equal_functor> cache;
    std::string backend;

private:
    geom::settings settings_;

public:
    kestrum::logger* logger;
    // Set by the construction of a chain of kernels: the first lets its exceptions pass to the
    // chain, only the last reports items nobody converts.
    bool first_in_chain = false;
    bool last_in_chain = true;

    abstract_kernel(const std::string& backend, const geom::settings& settings, kestrum::logger& log);
    abstract_kernel(const abstract_kernel&) = delete;
    abstract_kernel& operator=(const abstract_kernel&) = delete;
    virtual ~abstract_kernel();

    // Appends the results of the item; false when nothing usable came of it.
    virtual bool convert(item_ptr item, results& out);
    virtual std::string_view backend_id() const;
    // Whether the shape was made by this kernel.
    virtual bool accepts(const conversion_result_shape& shape) const;
    virtual bool supports_boolean_operations() const = 0;

    // One conversion per item class; each throws not_implemented_error unless the kernel has it.
    virtual bool convert_impl(std::shared_ptr<taxonomy::matrix4> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::point3> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::direction3> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::line> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::circle> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::ellipse> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::bspline_curve> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::edge> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::loop> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::shell> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::face> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::extrusion> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::node> item, results& out);
    // Never dispatched: colours are no shapes.
    virtual bool convert_impl(std::shared_ptr<taxonomy::colour> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::boolean_result> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::plane> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::offset_curve> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::revolve> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::bspline_surface> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::cylinder> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::sphere> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::torus> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::solid> item, results& out);
    // The lowerings of swept disks, lofts and function items onto shells and loops.
    virtual bool convert_impl(std::shared_ptr<taxonomy::sweep_along_curve> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::loft> item, results& out);
    // Converts each child through convert, then places and styles what they gave. Children that are
    // collections themselves are lowered here too, with the cache, the reports and the error handling
    // of convert but without a call per level, so that nesting depth costs no stack.
    virtual bool convert_impl(std::shared_ptr<taxonomy::collection> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::function_item> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::functor_item> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::piecewise_function> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::gradient_function> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::cant_function> item, results& out);
    virtual bool convert_impl(std::shared_ptr<taxonomy::offset_function> item, results& out);

    // Split a product's results into its material layers; the list is rewritten in place.
    virtual bool apply_layerset(results& r, const layerset_information& info);
    virtual bool apply_folded_layerset(results& r, const layerset_information& info,
                                       const std::map<express::base, layerset_information>& parts);
    // Subtracts the openings, each with its own placement, from the product's shapes.
    virtual bool convert_openings(const express::base& product,
                                  const std::vector<std::pair<item_ptr, taxonomy::matrix4>>& openings,
                                  const results& shapes, const taxonomy::matrix4& placement, results& out) = 0;
    virtual bool unify_shapes(const results& in, results& out);
    // An independent kernel of the same kind and settings reporting to `log`; the caller owns it.
    virtual abstract_kernel* clone(kestrum::logger& log) const = 0;

    const geom::settings& settings() const { return settings_; }
    // Replaces the settings the kernel converts with (the converter hands it the mapping's).
    void set_settings(const geom::settings& s) { settings_ = s; }

private:
    // convert's use of the cache: results of an equal item served, and what an item gave kept.
    bool served_from_cache(const item_ptr& item, results& out);
    void remember(const item_ptr& item, const results& out, std::size_t start);
    // convert's answer to an exception that left the dispatch of a nested collection: its outcome,
    // or the exception passed on when this kernel is first in a chain.
    bool recover(const item_ptr& item, const std::exception_ptr& failure, results& out);
    void report_failure(const item_ptr& item, const std::exception_ptr& failure);
    bool dispatch(const item_ptr& item, results& out);
    bool dispatch_by_kind(const item_ptr& item, results& out);
    bool retry_upgraded(const item_ptr& item, results& out);
};

} // namespace kestrum::geom::kernels
