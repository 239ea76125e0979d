/*
 * Gathers the leaves of nested collections into one new collection, in the order they are visited;
 * a null collection pointer is left to the visitor.
 */
#include "kestrum/taxonomy/flatten.h"

#include "kestrum/taxonomy/casts.h"

namespace kestrum::geom {

std::shared_ptr<taxonomy::collection> flatten(const std::shared_ptr<taxonomy::collection>& c) {
    auto result = taxonomy::make<taxonomy::collection>();
    geom::visit<taxonomy::collection>(c, [&result](const std::shared_ptr<taxonomy::item>& leaf) {
        result->children.push_back(taxonomy::cast<taxonomy::geom_item>(leaf));
    });
    return result;
}

} // namespace kestrum::geom
