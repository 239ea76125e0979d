#pragma once

// One ceiling for every count of curve segments and samples. Counts come from settings, from
// items and from adaptive bisection; a count beyond the ceiling is a sign of bad input (a zero
// deflection, a huge requested count) and would otherwise exhaust memory or run without end.

namespace kestrum::geom::impl {

inline constexpr int max_curve_segments = 1000000;

[[noreturn]] void throw_too_many_segments();

// The count as an int once it is known not to exceed the ceiling; NaN counts as too many.
int checked_segment_count(double count);

} // namespace kestrum::geom::impl
