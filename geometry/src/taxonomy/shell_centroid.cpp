/*
 * Averages the end points of all edges of a shell into a new point. Points are read as stored,
 * without applying the placement of a face, loop or edge. A point counts once for each edge end
 * that holds it, so the four corners of a square loop count eight times in all and the mean stays
 * the same.
 */
#include "kestrum/taxonomy/topology.h"
#include "kestrum/taxonomy/values.h"

#include <variant>
#include <vector>

namespace kestrum::geom::taxonomy {

std::shared_ptr<point3> shell::centroid() const {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    std::size_t count = 0;
    // An end given as a curve parameter is passed over, since only an explicit point has
    // coordinates to add.
    const auto add = [&](const trim& t) {
        const auto* p = std::get_if<std::shared_ptr<point3>>(&t);
        if (p && *p) {
            sum += (*p)->ccomponents();
            ++count;
        }
    };
    // A missing face, loop, edge or point holds no point to count.
    for (const auto& f : children) {
        // The conditional yields a temporary list, a copy or an empty one, which the range-for
        // keeps alive until its loop ends.
        for (const auto& l : f ? f->children : std::vector<std::shared_ptr<loop>>{}) {
            for (const auto& e : l ? l->children : std::vector<std::shared_ptr<edge>>{}) {
                if (e) {
                    add(e->start);
                    add(e->end);
                }
            }
        }
    }
    // With no points the zero sum is returned as the origin, which avoids dividing by zero. The
    // explicit Vector3d gives both branches the same type.
    return make<point3>(count == 0 ? sum : Eigen::Vector3d(sum / static_cast<double>(count)));
}

} // namespace kestrum::geom::taxonomy
