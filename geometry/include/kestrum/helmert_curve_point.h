#pragma once

// Transition curves whose curvature is a quadratic polynomial of the length along the curve.

#include <vector>

namespace kestrum::geom {

// The point and heading after length d of the curve that starts at the origin heading along x and
// whose heading at length s is s/a + b s^2 / (2 |b|^3) + s^3 / (3 c^3); a term whose parameter is
// 0 is left out. Returns x, y and the heading in radians. Arguments are not checked: a heading
// that is not finite gives coordinates that are not finite either.
std::vector<double> helmert_curve_point(double a, double b, double c, double d);

} // namespace kestrum::geom
