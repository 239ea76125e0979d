#pragma once

// Small pieces shared by the loft, swept-disk and fillet constructions.

#include <memory>

#include <Eigen/Core>

#include "kestrum/taxonomy/curves.h"

namespace kestrum::geom::impl {

// The vector divided by its length, or the vector itself when it has none.
inline Eigen::Vector3d unit_or_same(const Eigen::Vector3d& v) {
    return v.squaredNorm() > 0 ? Eigen::Vector3d(v.normalized()) : v;
}

// Fillets: whether a tangent length fits the room an edge offers it, and whether it takes all of
// that room. Rounding error of the tangent (tan(pi/4) is not exactly 1) must neither refuse an
// exact fit, a radius of half an edge, nor leave a sliver of the edge between two tangent points
// that meet: a tangent within a relative 1e-9 of its room takes the whole room.
inline bool tangent_fits(double tangent, double room) { return tangent <= room * (1 + 1e-9); }
inline bool takes_whole_room(double tangent, double room) { return tangent >= room * (1 - 1e-9); }

// No placement, one without components, or the identity within 1e-12.
bool identity_placement(const taxonomy::geom_item& g);

// A new straight edge of one segment between new points at a and b, with nothing else set.
std::shared_ptr<taxonomy::edge> straight_edge(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

// The source's instance, placement, style and orientation, given to the target.
void copy_placed_fields(taxonomy::geom_item& target, const taxonomy::geom_item& source);

} // namespace kestrum::geom::impl
