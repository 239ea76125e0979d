#pragma once

// The iterator's working record of one task: either mapped (item and placed products) or not yet
// (representation and products), and the elements converted from it.

#include "kestrum/element.h"
#include "kestrum/express.h"

#include <memory>
#include <utility>
#include <vector>

namespace kestrum::geom {

namespace taxonomy {
class item;
class matrix4;
} // namespace taxonomy

struct geometry_conversion_result {
    // The task's index; renumbered from 0 when records were merged.
    int index = 0;
    std::shared_ptr<taxonomy::item> item;
    // A null placement is the identity.
    std::vector<std::pair<express::base, std::shared_ptr<taxonomy::matrix4>>> placed_products;
    express::base representation;
    std::vector<express::base> products;
    // Parallel: entry i of both belongs to the i-th converted product. With native output the
    // native slots are empty and the elements are the native elements themselves.
    std::vector<std::unique_ptr<native_element>> natives;
    std::vector<std::unique_ptr<element>> elements;

    geometry_conversion_result() = default;
    geometry_conversion_result(geometry_conversion_result&&) = default;
    geometry_conversion_result& operator=(geometry_conversion_result&&) = default;
};

} // namespace kestrum::geom
