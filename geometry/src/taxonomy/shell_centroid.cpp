#include "kestrum/taxonomy/topology.h"
#include "kestrum/taxonomy/values.h"

#include <variant>

namespace kestrum::geom::taxonomy {

std::shared_ptr<point3> shell::centroid() const {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    std::size_t count = 0;
    const auto add = [&](const trim& t) {
        if (const auto* p = std::get_if<std::shared_ptr<point3>>(&t)) {
            sum += (*p)->ccomponents();
            ++count;
        }
    };
    for (const auto& f : children) {
        for (const auto& l : f->children) {
            for (const auto& e : l->children) {
                add(e->start);
                add(e->end);
            }
        }
    }
    return make<point3>(count == 0 ? sum : Eigen::Vector3d(sum / static_cast<double>(count)));
}

} // namespace kestrum::geom::taxonomy
