#pragma once

#include "kestrum/conversion_result.h"
#include "kestrum/representation.h"

#include <memory>
#include <vector>

namespace kestrum::geom {

// The kernel's results themselves, in the order the converter produced them.
class native : public representation {
public:
    using representation::representation;

    // A new shape (caller owns) combining every result, or null without results. With
    // `kernel_units` false, coordinates are brought back to file units when units are converted
    // back.
    conversion_result_shape* as_compound(bool kernel_units) const;
    // False, with out = 0, when there is nothing to measure.
    bool calculate_surface_area(double& out) const;
    bool calculate_volume(double& out) const;
    // The areas of every result projected along the three axes of `frame`, closed shapes counting
    // half. Each shape is given the frame in its own coordinates.
    bool calculate_projected_surface_area(const std::shared_ptr<taxonomy::matrix4>& frame, double& a, double& b,
                                          double& c) const;
    // A new shape (caller owns): result i placed; null for an index out of range.
    conversion_result_shape* item(int i) const;
    // Result i's item id; 0 for an index out of range.
    int item_id(int i) const;

    std::vector<conversion_result> results;
};

} // namespace kestrum::geom
