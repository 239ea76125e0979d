/*
 * Both checks report through one function, so a refused segment count and a refused point total
 * give the same runtime_error.
 */
#include "construction/segment_limit.h"

#include <stdexcept>

namespace kestrum::geom::impl {

void throw_too_many_segments() { throw std::runtime_error("Too many curve segments requested"); }

int checked_segment_count(double count) {
    // Written negated so that NaN, which fails every comparison, is refused too.
    if (!(count <= max_curve_segments)) {
        throw_too_many_segments();
    }
    return static_cast<int>(count);
}

void check_point_count(std::size_t predicted) {
    if (predicted > max_construction_points) {
        throw_too_many_segments();
    }
}

} // namespace kestrum::geom::impl
