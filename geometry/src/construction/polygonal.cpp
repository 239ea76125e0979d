/*
 * Decides by recursion on the item's kind whether it has straight pieces only: a face asks its
 * loops, a loop its edges, and an edge its basis or, without one, its trims.
 */
#include "construction/polygonal.h"

#include <algorithm>

#include "construction/curve_trims.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::impl {

using namespace taxonomy;

bool polygonal(const std::shared_ptr<item>& i) {
    if (!i) {
        return true;
    }
    switch (i->kind()) {
    case kinds::line: return true;
    case kinds::edge: {
        const auto& e = static_cast<const edge&>(*i);
        if (e.basis) {
            return e.basis->kind() == kinds::line;
        }
        return trim_point(e.start) && trim_point(e.end);
    }
    case kinds::loop: {
        const auto& edges = static_cast<const loop&>(*i).children;
        // all_of holds for an empty list, hence the separate test. Null children are refused here
        // because polygonal itself accepts null.
        return !edges.empty() &&
               std::all_of(edges.begin(), edges.end(), [](const auto& e) { return e && polygonal(e); });
    }
    case kinds::face: {
        const auto& f = static_cast<const face&>(*i);
        if (f.basis && f.basis->kind() != kinds::plane) {
            return false;
        }
        return !f.children.empty() &&
               std::all_of(f.children.begin(), f.children.end(), [](const auto& l) { return l && polygonal(l); });
    }
    default: return false;
    }
}

} // namespace kestrum::geom::impl
