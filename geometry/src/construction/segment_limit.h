#pragma once

// One ceiling for every count of curve segments and samples. Counts come from settings, from
// items and from adaptive bisection; a count beyond the ceiling is a sign of bad input (a zero
// deflection, a huge requested count) and would otherwise exhaust memory or run without end.

#include <cstddef>

namespace kestrum::geom::impl {

inline constexpr int max_curve_segments = 1000000;

// The points one construction may make, summed over its parts: as many as one curve at the
// ceiling has.
inline constexpr std::size_t max_construction_points = max_curve_segments + 1;

[[noreturn]] void throw_too_many_segments();

// The count as an int once it is known not to exceed the ceiling; NaN counts as too many.
int checked_segment_count(double count);

// Refuses a construction predicted to make more points than the ceiling allows.
void check_point_count(std::size_t predicted);

} // namespace kestrum::geom::impl
