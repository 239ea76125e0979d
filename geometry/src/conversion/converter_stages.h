#pragma once

// The product-specific stages a converter applies, in this order, to the shapes the kernel made
// of a representation: material layer sets, style, space transparency, openings, world
// coordinates and shape unification. Each stage appends to the cache key what it changed.

#include "kestrum/conversion_result.h"
#include "kestrum/express.h"

#include <memory>
#include <string>
#include <vector>

namespace kestrum {
class logger;
}

namespace kestrum::geom {
class abstract_mapping;
class settings;
namespace kernels {
class abstract_kernel;
}
namespace taxonomy {
class matrix4;
}
} // namespace kestrum::geom

namespace kestrum::geom::impl {

// One product's shapes under way: the product, its results, the placement they stand under and
// the key that names what was done to them.
struct product_shapes {
    express::entity product;
    std::vector<conversion_result> results;
    std::shared_ptr<taxonomy::matrix4> placement;
    std::string key;
};

// Splits the results by the product's material layer set, when it has one.
void apply_layer_sets(abstract_mapping& mapping, kernels::abstract_kernel& kernel, product_shapes& shapes);

// Gives every unstyled result the style of the product (or of its style owner); warns when there
// is none and some result stays unstyled.
void assign_style(abstract_mapping& mapping, kestrum::logger& logger, product_shapes& shapes);

// Makes the styles of a space see-through when the settings ask for it.
void force_space_transparency(const geom::settings& settings, product_shapes& shapes);

// Subtracts the product's openings, within the settings' limits; errors are logged. False when
// the kernel gave up half way, leaving the shapes without openings under the product placement,
// where they must stay.
bool subtract_openings(abstract_mapping& mapping, kernels::abstract_kernel& kernel, const geom::settings& settings,
                       kestrum::logger& logger, product_shapes& shapes);

// Moves the results into world coordinates; the placement becomes the identity.
void move_to_world_coords(product_shapes& shapes);

// Unifies the results when the kernel can; a failure is logged and the results stay.
void unify_shapes(kernels::abstract_kernel& kernel, kestrum::logger& logger, product_shapes& shapes);

} // namespace kestrum::geom::impl
