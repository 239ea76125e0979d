/*
 * Builds an axis-aligned box as a solid holding one shell of six four-sided faces. Each face makes
 * its own points and edges, so neighbouring faces agree in coordinates but share no objects. The
 * corner order is consistent over the shell: an edge common to two faces is run in opposite
 * directions by them.
 */
#include "kestrum/taxonomy/box.h"

#include <array>

#include <Eigen/Core>

namespace kestrum::geom {

using namespace taxonomy;

namespace {

// One face bounded by the loop P0 -> P1 -> P2 -> P3 -> P0 over four point objects of its own.
std::shared_ptr<face> quad(const std::array<Eigen::Vector3d, 4>& corners) {
    auto f = make<face>();
    auto l = make<loop>();
    l->exterior = true;
    std::array<std::shared_ptr<point3>, 4> points;
    for (std::size_t i = 0; i < 4; ++i) {
        points[i] = make<point3>(corners[i]);
    }
    for (std::size_t i = 0; i < 4; ++i) {
        auto e = make<edge>();
        e->start = points[i];
        // The remainder closes the loop: the edge for i = 3 ends at points[0]. Successive edges
        // share the point object where they meet.
        e->end = points[(i + 1) % 4];
        l->children.push_back(std::move(e));
    }
    f->children.push_back(std::move(l));
    return f;
}

} // namespace

std::shared_ptr<solid> create_box(double x, double y, double z, double dx, double dy, double dz) {
    const double x1 = x + dx;
    const double y1 = y + dy;
    const double z1 = z + dz;
    using v = Eigen::Vector3d;

    auto result = make<solid>();
    auto s = make<shell>();
    // With positive extents the right-hand rule gives normals pointing into the box: the first
    // face runs along +y, then +z, which gives +x on the low x side. Reordering one face alone
    // would break the match with its neighbours.
    s->children = {
        quad({v(x, y, z), v(x, y1, z), v(x, y1, z1), v(x, y, z1)}),
        quad({v(x1, y, z), v(x1, y, z1), v(x1, y1, z1), v(x1, y1, z)}),
        quad({v(x, y, z), v(x, y, z1), v(x1, y, z1), v(x1, y, z)}),
        quad({v(x, y1, z), v(x1, y1, z), v(x1, y1, z1), v(x, y1, z1)}),
        quad({v(x, y, z), v(x1, y, z), v(x1, y1, z), v(x, y1, z)}),
        quad({v(x, y, z1), v(x, y1, z1), v(x1, y1, z1), v(x1, y, z1)}),
    };
    result->children.push_back(std::move(s));
    return result;
}

std::shared_ptr<solid> create_box(double dx, double dy, double dz) { return create_box(0, 0, 0, dx, dy, dz); }

} // namespace kestrum::geom
