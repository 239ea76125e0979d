#pragma once

// The pieces of a face whose loops are joined into one connected boundary.

#include "polyhedral/face_boundary.h"

#include <vector>

namespace kestrum::geom::polyhedral {

// The pieces that the boundary's half-edges enclose, each as the ring of points around it,
// counter-clockwise. At a corner where several half-edges meet, each one arriving goes on along the
// one that leaves next clockwise about the corner: so where loops touch, every gap between them is
// a corner of its own, and a gap is never passed over another. Each piece is then a polygon whose
// corners at one place (the ends of a bridge, a touching point) never cross, ready to be cut into
// ears. Runs out and straight back (along an edge that two holes share) and corners repeated one
// after the other are left out of the rings; a ring that encloses no area more than twice `slack`,
// or winds the other way (only holes that overlap give one), is no piece.
std::vector<std::vector<int>> walk_pieces(const face_boundary& boundary, double slack);

} // namespace kestrum::geom::polyhedral
