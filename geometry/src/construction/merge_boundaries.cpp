/*
 * Merges two breakpoint lists by filtering them to the open interval, sorting the rest and
 * thinning out values that lie too close together.
 */
#include "construction/merge_boundaries.h"

#include <algorithm>
#include <iterator>

namespace kestrum::geom::impl {

std::vector<double> merge_boundaries(const std::vector<double>& first, const std::vector<double>& second, double lo,
                                     double hi, double tol) {
    std::vector<double> inside;
    for (const auto* list : {&first, &second}) {
        std::copy_if(list->begin(), list->end(), std::back_inserter(inside),
                     [&](double h) { return h > lo && h < hi; });
    }
    std::sort(inside.begin(), inside.end());
    std::vector<double> result{lo};
    for (const double h : inside) {
        // With lo 0, hi 10, tol 0.1 and values 3, 3.05, 9.95, only 3 is kept between the ends.
        if (hi - h > tol && h - result.back() > tol) {
            result.push_back(h);
        }
    }
    result.push_back(hi);
    return result;
}

} // namespace kestrum::geom::impl
