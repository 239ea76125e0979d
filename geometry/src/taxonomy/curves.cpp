/*
 * Clones curves and edges through their copy constructors, keeping the concrete type behind the
 * item pointer, and reverses a trimmed curve by flipping its orientation while its trims stay put.
 */
#include "kestrum/taxonomy/curves.h"

#include "taxonomy/reversal.h"

namespace kestrum::geom::taxonomy {

item* line::clone_() const { return new line(*this); }

item* circle::clone_() const { return new circle(*this); }

item* ellipse::clone_() const { return new ellipse(*this); }

item* bspline_curve::clone_() const { return new bspline_curve(*this); }

item* offset_curve::clone_() const { return new offset_curve(*this); }

void trimmed_curve::reverse() { orientation = impl::flipped(orientation); }

item* edge::clone_() const { return new edge(*this); }

} // namespace kestrum::geom::taxonomy
