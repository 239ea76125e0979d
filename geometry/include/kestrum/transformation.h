#pragma once

#include "kestrum/settings.h"

#include <memory>

namespace kestrum::geom {

namespace taxonomy {
class matrix4;
}

// The placement of an element, with a copy in file units when units are converted back.
class transformation {
public:
    // Shares `m` (which may be null) and makes the file-units copy when ConvertBackUnits is on and
    // LengthUnit is not 1.
    transformation(const geom::settings& s, const std::shared_ptr<taxonomy::matrix4>& m);

    geom::settings settings;
    std::shared_ptr<taxonomy::matrix4> matrix;
    // `matrix` with its translation divided by LengthUnit; null unless units are converted back.
    std::shared_ptr<taxonomy::matrix4> file_units_matrix;
};

} // namespace kestrum::geom
