#pragma once

#include <vector>

namespace kestrum::geom::impl {

// The breakpoints of two functions over [lo, hi]: lo, the values of both lists strictly inside in
// increasing order, each only when it lies more than tol past the last kept value and more than
// tol before hi, and hi.
std::vector<double> merge_boundaries(const std::vector<double>& first, const std::vector<double>& second, double lo,
                                     double hi, double tol);

} // namespace kestrum::geom::impl
