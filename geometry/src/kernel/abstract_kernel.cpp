/*
 * Base of the geometry kernels: turns a taxonomy item into results appended to the caller's list.
 * An item is first sought in the cache, then sent to the conversion for its kind, and, if the
 * kernel lacks that one, tried again as an edge, loop, face or piecewise function. Successful
 * results are cached when the setting asks for it. The flags for the first and last kernel in a
 * chain decide whether exceptions leave convert and whether unsupported items are logged.
 */
#include "kestrum/abstract_kernel.h"

#include "threads/forced_unwind.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/taxonomy.h"

#include <cstddef>
#include <string>

namespace kestrum::geom::kernels {

namespace {

using namespace taxonomy;

// The id of the item's model instance; 0 when it has none that still exists.
std::string instance_id(const item& i) { return std::to_string(i.instance.expired() ? 0u : i.instance.id()); }

// " (created from <entity>)" for an item made from a live instance, else nothing.
std::string created_from(const item& i) {
    if (i.instance.expired()) {
        return "";
    }
    return " (created from " + i.instance.declaration()->name() + ")";
}

bool cache_enabled(const geom::settings& s) { return s.get<settings_detail::CacheShapes>().get(); }

} // namespace

// Only the address of the log is kept, so the logger must outlive the kernel.
abstract_kernel::abstract_kernel(const std::string& backend_name, const geom::settings& s, kestrum::logger& log)
    : backend(backend_name), settings_(s), logger(&log) {}

abstract_kernel::~abstract_kernel() = default;

// Returns true when the item was converted or found in the cache. In a kernel marked first in the
// chain, exceptions reach the caller; in the others a failure is reported and becomes false.
bool abstract_kernel::convert(item_ptr item, results& out) {
    if (served_from_cache(item, out)) {
        return true;
    }
    // The list may already hold results of other items, so the place where this item's own begin
    // is noted before the conversion appends to it.
    const std::size_t start = out.size();
    bool outcome = false;
    if (first_in_chain) {
        outcome = dispatch(item, out);
    } else {
        try {
            outcome = dispatch(item, out);
        } catch (...) {
            // The catch-all also sees the forced unwinding of a cancelled thread, which has to
            // continue and must not be taken for a failed conversion.
            kestrum::impl::pass_on_forced_unwind();
            report_failure(item, std::current_exception());
        }
    }
    // Failures are not remembered, so the same item is converted afresh the next time.
    if (outcome) {
        remember(item, out, start);
    }
    return outcome;
}

bool abstract_kernel::served_from_cache(const item_ptr& item, results& out) {
    if (!cache_enabled(settings_)) {
        return false;
    }
    const auto hit = cache.find(item);
    if (hit == cache.end()) {
        return false;
    }
    // Appended after what the caller already has, just as a fresh conversion would do.
    out.insert(out.end(), hit->second.begin(), hit->second.end());
    logger->message(kestrum::logger::notice, "SYS", 25,
                    "Cache hit #" + instance_id(*item) + " -> #" + instance_id(*hit->first), express::base());
    return true;
}

void abstract_kernel::remember(const item_ptr& item, const results& out, std::size_t start) {
    if (cache_enabled(settings_)) {
        // Takes only the tail that this item added: with 3 results before and 5 after, start is 3
        // and the last 2 are stored. An entry already present for the item is kept.
        cache.emplace(item, results(out.begin() + static_cast<std::ptrdiff_t>(start), out.end()));
    }
}

// Rethrowing is the way to get at the type of the stored exception. One that does not derive from
// std::exception leaves no message, though convert still returns false.
void abstract_kernel::report_failure(const item_ptr& item, const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        logger->message(kestrum::logger::error, "GEO", 27, e.what(), item->instance);
    } catch (...) {
    }
}

// Only not_implemented_error leads to the second try. A plain false from the first is final, and
// other exceptions go straight to convert.
bool abstract_kernel::dispatch(const item_ptr& item, results& out) {
    try {
        return dispatch_by_kind(item, out);
    } catch (const not_implemented_error&) {
    }
    // Outside the try block, so a not_implemented_error thrown by the second attempt leaves this
    // method.
    return retry_upgraded(item, out);
}

// The kind tells the item's concrete type, which is why the unchecked casts hold; the cast pointer
// then selects the convert_impl overload. A new kind needs a case here, or it ends in the "No
// support" branch.
bool abstract_kernel::dispatch_by_kind(const item_ptr& item, results& out) {
    const kinds kind = item->kind();
    switch (kind) {
    case kinds::matrix4: return convert_impl(std::static_pointer_cast<matrix4>(item), out);
    case kinds::point3: return convert_impl(std::static_pointer_cast<point3>(item), out);
    case kinds::direction3: return convert_impl(std::static_pointer_cast<direction3>(item), out);
    case kinds::line: return convert_impl(std::static_pointer_cast<line>(item), out);
    case kinds::circle: return convert_impl(std::static_pointer_cast<circle>(item), out);
    case kinds::ellipse: return convert_impl(std::static_pointer_cast<ellipse>(item), out);
    case kinds::bspline_curve: return convert_impl(std::static_pointer_cast<bspline_curve>(item), out);
    case kinds::offset_curve: return convert_impl(std::static_pointer_cast<offset_curve>(item), out);
    case kinds::plane: return convert_impl(std::static_pointer_cast<plane>(item), out);
    case kinds::cylinder: return convert_impl(std::static_pointer_cast<cylinder>(item), out);
    case kinds::sphere: return convert_impl(std::static_pointer_cast<sphere>(item), out);
    case kinds::torus: return convert_impl(std::static_pointer_cast<torus>(item), out);
    case kinds::bspline_surface: return convert_impl(std::static_pointer_cast<bspline_surface>(item), out);
    case kinds::edge: return convert_impl(std::static_pointer_cast<edge>(item), out);
    case kinds::loop: return convert_impl(std::static_pointer_cast<loop>(item), out);
    case kinds::face: return convert_impl(std::static_pointer_cast<face>(item), out);
    case kinds::shell: return convert_impl(std::static_pointer_cast<shell>(item), out);
    case kinds::solid: return convert_impl(std::static_pointer_cast<solid>(item), out);
    case kinds::loft: return convert_impl(std::static_pointer_cast<loft>(item), out);
    case kinds::extrusion: return convert_impl(std::static_pointer_cast<extrusion>(item), out);
    case kinds::revolve: return convert_impl(std::static_pointer_cast<revolve>(item), out);
    case kinds::sweep_along_curve: return convert_impl(std::static_pointer_cast<sweep_along_curve>(item), out);
    case kinds::node: return convert_impl(std::static_pointer_cast<node>(item), out);
    case kinds::collection: return convert_impl(std::static_pointer_cast<collection>(item), out);
    case kinds::boolean_result: return convert_impl(std::static_pointer_cast<boolean_result>(item), out);
    case kinds::function_item: return convert_impl(std::static_pointer_cast<function_item>(item), out);
    case kinds::functor_item: return convert_impl(std::static_pointer_cast<functor_item>(item), out);
    case kinds::piecewise_function:
        return convert_impl(std::static_pointer_cast<piecewise_function>(item), out);
    case kinds::gradient_function: return convert_impl(std::static_pointer_cast<gradient_function>(item), out);
    case kinds::cant_function: return convert_impl(std::static_pointer_cast<cant_function>(item), out);
    case kinds::offset_function: return convert_impl(std::static_pointer_cast<offset_function>(item), out);
    default: break;
    }
    // Colours, styles and unknown kinds are no shapes: reported, never retried.
    if (last_in_chain) {
        logger->message(kestrum::logger::error, "UNS", 1,
                        "No support for " + kind_to_string(kind) + created_from(*item) + " in kernel " + backend,
                        express::base());
    }
    return false;
}

// The casts are tried in this order and the first that succeeds decides, even if its conversion
// returns false. An edge whose conversion is not implemented is cast to edge again and throws a
// second time, so the message below is only for items that none of the four casts accepts.
bool abstract_kernel::retry_upgraded(const item_ptr& item, results& out) {
    if (auto e = dcast<edge>(item)) {
        return convert_impl(e, out);
    }
    if (auto l = dcast<loop>(item)) {
        return convert_impl(l, out);
    }
    if (auto f = dcast<face>(item)) {
        return convert_impl(f, out);
    }
    if (auto p = dcast<piecewise_function>(item)) {
        return convert_impl(p, out);
    }
    if (last_in_chain) {
        logger->message(kestrum::logger::error, "UNS", 2,
                        "No support (after considering item upgrade) for " + kind_to_string(item->kind()) +
                            created_from(*item) + " in kernel " + backend,
                        express::base());
    }
    return false;
}

std::string_view abstract_kernel::backend_id() const { return backend; }

// Shapes are matched by kernel name, not by C++ type, so kernels that report the same name accept
// each other's shapes.
bool abstract_kernel::accepts(const conversion_result_shape& shape) const {
    return shape.kernel_name() == backend_id();
}

// Conversions a kernel does not have.
#define KESTRUM_NOT_IMPLEMENTED(cls)                                                                          \
    bool abstract_kernel::convert_impl(std::shared_ptr<cls>, results&) { throw not_implemented_error(); }

// These throw rather than return false because dispatch starts its second attempt only on the
// exception; a false would end the conversion there.
KESTRUM_NOT_IMPLEMENTED(matrix4)
KESTRUM_NOT_IMPLEMENTED(point3)
KESTRUM_NOT_IMPLEMENTED(direction3)
KESTRUM_NOT_IMPLEMENTED(line)
KESTRUM_NOT_IMPLEMENTED(circle)
KESTRUM_NOT_IMPLEMENTED(ellipse)
KESTRUM_NOT_IMPLEMENTED(bspline_curve)
KESTRUM_NOT_IMPLEMENTED(edge)
KESTRUM_NOT_IMPLEMENTED(loop)
KESTRUM_NOT_IMPLEMENTED(shell)
KESTRUM_NOT_IMPLEMENTED(face)
KESTRUM_NOT_IMPLEMENTED(extrusion)
KESTRUM_NOT_IMPLEMENTED(node)
KESTRUM_NOT_IMPLEMENTED(colour)
KESTRUM_NOT_IMPLEMENTED(boolean_result)
KESTRUM_NOT_IMPLEMENTED(plane)
KESTRUM_NOT_IMPLEMENTED(offset_curve)
KESTRUM_NOT_IMPLEMENTED(revolve)
KESTRUM_NOT_IMPLEMENTED(bspline_surface)
KESTRUM_NOT_IMPLEMENTED(cylinder)
KESTRUM_NOT_IMPLEMENTED(sphere)
KESTRUM_NOT_IMPLEMENTED(torus)
KESTRUM_NOT_IMPLEMENTED(solid)

#undef KESTRUM_NOT_IMPLEMENTED

bool abstract_kernel::apply_layerset(results&, const layerset_information&) { throw not_implemented_error(); }

// Not reached through dispatch, so here the exception goes directly to the caller and starts no
// second attempt.
bool abstract_kernel::apply_folded_layerset(results&, const layerset_information&,
                                            const std::map<express::base, layerset_information>&) {
    throw not_implemented_error();
}

bool abstract_kernel::unify_shapes(const results&, results&) { throw not_implemented_error(); }

} // namespace kestrum::geom::kernels
