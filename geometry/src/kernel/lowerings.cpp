// What a kernel that knows only shells and loops makes of lofts, swept disks and function items:
// the item is lowered onto a shell or a loop without a kernel, and the lowered item goes through
// convert again, so caching, dispatch, upgrades and reports apply to it as to any other.

#include "kestrum/abstract_kernel.h"

#include "kestrum/function_item_evaluator.h"
#include "kestrum/logger.h"
#include "kestrum/taxonomy.h"

namespace kestrum::geom::kernels {

namespace {

// Function item evaluators report on the root logger, whatever logger the kernel has.
std::shared_ptr<taxonomy::loop> function_polyline(const geom::settings& s,
                                                  std::shared_ptr<const taxonomy::function_item> item) {
    return function_item_evaluator(s, std::move(item), kestrum::logger::root()).evaluate();
}

} // namespace

bool abstract_kernel::convert_impl(std::shared_ptr<taxonomy::loft> item, results& out) {
    const auto polyhedron =
        item->is_polygonal() ? item->to_polyhedron() : item->make_polygonal_sections(settings())->to_polyhedron();
    return convert(polyhedron, out);
}

bool abstract_kernel::convert_impl(std::shared_ptr<taxonomy::sweep_along_curve> item, results& out) {
    return convert(item->to_polyhedron(settings()), out);
}

#define KESTRUM_FUNCTION_LOWERING(cls)                                                                        \
    bool abstract_kernel::convert_impl(std::shared_ptr<taxonomy::cls> item, results& out) {                  \
        return convert(function_polyline(settings(), std::move(item)), out);                                  \
    }

KESTRUM_FUNCTION_LOWERING(function_item)
KESTRUM_FUNCTION_LOWERING(functor_item)
KESTRUM_FUNCTION_LOWERING(piecewise_function)
KESTRUM_FUNCTION_LOWERING(gradient_function)
KESTRUM_FUNCTION_LOWERING(cant_function)
KESTRUM_FUNCTION_LOWERING(offset_function)

#undef KESTRUM_FUNCTION_LOWERING

} // namespace kestrum::geom::kernels
