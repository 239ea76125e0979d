#pragma once

// Dissolving nested containers into one flat collection of their leaves.

#include <memory>
#include <utility>

#include "kestrum/taxonomy/item.h"
#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom {

// Calls fn once per leaf below the container, depth first, passing the leaf as a shared item. The
// containers descended into are collection, loop, face, shell, solid, loft and boolean_result;
// every other child is a leaf, an empty child pointer included. A leaf shared by two containers is
// passed twice.
template <typename T, typename F>
void visit(const std::shared_ptr<T>& container, F fn) {
    using namespace taxonomy;
    for (const auto& c : container->children) {
        const std::shared_ptr<item> child = c;
        if (auto x = std::dynamic_pointer_cast<collection>(child)) {
            geom::visit<collection>(x, fn);
        } else if (auto l = std::dynamic_pointer_cast<loop>(child)) {
            geom::visit<loop>(l, fn);
        } else if (auto f = std::dynamic_pointer_cast<face>(child)) {
            geom::visit<face>(f, fn);
        } else if (auto s = std::dynamic_pointer_cast<shell>(child)) {
            geom::visit<shell>(s, fn);
        } else if (auto so = std::dynamic_pointer_cast<solid>(child)) {
            geom::visit<solid>(so, fn);
        } else if (auto lo = std::dynamic_pointer_cast<loft>(child)) {
            geom::visit<loft>(lo, fn);
        } else if (auto b = std::dynamic_pointer_cast<boolean_result>(child)) {
            geom::visit<boolean_result>(b, fn);
        } else {
            fn(child);
        }
    }
}

// A new collection of the leaves below c (which must not be empty), in depth-first order. The
// leaves are the same objects and keep their own placements; the containers, with their
// placements, styles, flags and a face's surface or a loft's axis, are dropped. An empty child
// anywhere throws std::runtime_error "Unexpected topology".
std::shared_ptr<taxonomy::collection> flatten(const std::shared_ptr<taxonomy::collection>& c);

} // namespace kestrum::geom
