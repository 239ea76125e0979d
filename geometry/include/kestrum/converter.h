#pragma once

// One conversion pipeline: a schema mapping and a geometry kernel bound to one file. It turns a
// mapped representation and one product using it into a native element, applying the product's
// layer sets, style, openings and placement, and names the payload with a key that encodes every
// step that changed it, so that products under equal keys may share it.

#include "kestrum/conversion_result.h"
#include "kestrum/express.h"
#include "kestrum/settings.h"

#include <memory>
#include <vector>

namespace kestrum {
class file;
class logger;
} // namespace kestrum

namespace kestrum::geom {

class abstract_mapping;
class native_element;

namespace kernels {
class abstract_kernel;
}

namespace taxonomy {
class item;
class matrix4;
} // namespace taxonomy

class converter {
public:
    // Makes the mapping of the file's schema from `settings` and hands the mapping's adjusted
    // settings to the kernel. Exceptions of the mapping leave the constructor.
    converter(std::unique_ptr<kernels::abstract_kernel>&& kernel, kestrum::file* file, geom::settings& settings,
              kestrum::logger& logger);
    converter(const converter&) = delete;
    converter& operator=(const converter&) = delete;
    ~converter();

    // A new element (caller owns) of the product under `placement` (null: identity); null when the
    // kernel could not convert the item.
    native_element* create_brep_for_representation_and_product(std::shared_ptr<taxonomy::item> item,
                                                               const express::base& product,
                                                               const std::shared_ptr<taxonomy::matrix4>& placement);
    // Maps both instances first; a product that does not map to a geometric item throws
    // "Unexpected topology".
    native_element* create_brep_for_representation_and_product(const express::base& representation,
                                                               const express::base& product);
    // A new element (caller owns) of another product of the same representation, sharing the
    // payload of `processed`.
    native_element* create_brep_for_processed_representation(const express::base& product,
                                                             const std::shared_ptr<taxonomy::matrix4>& placement,
                                                             native_element* processed);
    // Maps one instance and converts it without any product step; empty when it maps to nothing.
    std::vector<conversion_result> convert(const express::base& instance);

    // Owned.
    abstract_mapping* mapping;
    std::unique_ptr<kernels::abstract_kernel> kernel;
    // The settings after the mapping's adjustment.
    geom::settings settings_;
    // Not owned; every message of the conversion goes here.
    kestrum::logger* logger;
    // Processor seconds spent in the mapping and in the kernel by convert().
    double mapping_time = 0.0;
    double geometry_time = 0.0;
};

} // namespace kestrum::geom
