#pragma once

// The children of the containers, reached by kind, for the walks over nested items that keep their
// own work lists instead of recursing: containers nest as deep as the models that produce them.

#include "kestrum/taxonomy/topology.h"

#include <type_traits>

namespace kestrum::geom::taxonomy::impl {

// Calls fn with the children list of a container (loop, face, shell, solid, loft, collection,
// boolean_result) and answers true; answers false for every other item. The kind decides the class.
template <typename Item, typename F>
bool with_children(Item& i, F&& fn) {
    using loop_t = std::conditional_t<std::is_const_v<Item>, const loop, loop>;
    using face_t = std::conditional_t<std::is_const_v<Item>, const face, face>;
    using shell_t = std::conditional_t<std::is_const_v<Item>, const shell, shell>;
    using solid_t = std::conditional_t<std::is_const_v<Item>, const solid, solid>;
    using group_t = std::conditional_t<std::is_const_v<Item>, const collection_base<geom_item>, collection_base<geom_item>>;
    switch (i.kind()) {
    case kinds::loop:
        fn(static_cast<loop_t&>(i).children);
        return true;
    case kinds::face:
        fn(static_cast<face_t&>(i).children);
        return true;
    case kinds::shell:
        fn(static_cast<shell_t&>(i).children);
        return true;
    case kinds::solid:
        fn(static_cast<solid_t&>(i).children);
        return true;
    case kinds::loft:
    case kinds::collection:
    case kinds::boolean_result:
        fn(static_cast<group_t&>(i).children);
        return true;
    default:
        return false;
    }
}

// Gives every container below `i` whose hash is not yet remembered its hash, deepest first, so that
// hashing `i` afterwards reads remembered hashes only.
void remember_nested_hashes(const item& i);

} // namespace kestrum::geom::taxonomy::impl
