/*
 * Defines the small shared helpers that test for a placement without effect, make a straight edge
 * and carry the common fields from one item to another.
 */
#include "construction/shape_helpers.h"

#include "construction/curve_trims.h"

namespace kestrum::geom::impl {

using namespace taxonomy;

bool identity_placement(const geom_item& g) {
    const Eigen::Matrix4d* m = placement_of(g);
    return !m || m->isIdentity(1e-12);
}

std::shared_ptr<edge> straight_edge(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    auto e = make<edge>();
    // Two edges built to meet at a corner therefore hold separate point objects there.
    e->start = make<point3>(a);
    e->end = make<point3>(b);
    e->segments = 1;
    return e;
}

void copy_placed_fields(geom_item& target, const geom_item& source) {
    target.instance = source.instance;
    target.matrix = source.matrix;
    target.surface_style = source.surface_style;
    target.orientation = source.orientation;
}

} // namespace kestrum::geom::impl
