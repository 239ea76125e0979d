/*
 * Copies extrusions and curve sweeps as their own class; the caller owns the result.
 */
#include "kestrum/taxonomy/sweeps.h"

namespace kestrum::geom::taxonomy {

item* extrusion::clone_() const { return new extrusion(*this); }

item* sweep_along_curve::clone_() const { return new sweep_along_curve(*this); }

} // namespace kestrum::geom::taxonomy
