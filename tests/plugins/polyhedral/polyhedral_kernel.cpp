#include "polyhedral/polyhedral_kernel.h"

#include "polyhedral/polyhedron.h"
#include "kestrum/taxonomy.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <stdexcept>

namespace kestrum::geom::polyhedral {
namespace {

using loop3 = std::vector<Eigen::Vector3d>;

// The loop's points with the face's placement applied and without the closing repeat.
loop3 loop_points(const taxonomy::loop& loop, const taxonomy::face& face, const geom::settings& s) {
    const Eigen::Matrix4d& m = face.matrix ? face.matrix->ccomponents() : taxonomy::eigen_defaults<Eigen::Matrix4d>();
    const std::vector<taxonomy::point3> polygon = loop.to_polygon(s);
    loop3 out;
    out.reserve(polygon.size());
    for (const auto& p : polygon) {
        out.push_back(m.block<3, 3>(0, 0) * p.ccomponents() + m.block<3, 1>(0, 3));
    }
    const double tolerance = s.get<settings_detail::Precision>().get();
    while (out.size() > 1 && (out.front() - out.back()).norm() <= tolerance) {
        out.pop_back();
    }
    return out;
}

// The face's loops, outline first: the loop marked exterior, or else the first one. A face used
// reversed has every loop reversed.
polygon_face face_loops(const taxonomy::face& face, const geom::settings& s) {
    const auto& loops = face.children;
    auto outer = std::find_if(loops.begin(), loops.end(), [](const auto& l) { return l->exterior.value_or(false); });
    if (outer == loops.end()) {
        outer = loops.begin();
    }
    polygon_face out;
    if (outer == loops.end()) {
        return out;
    }
    out.loops.push_back(loop_points(**outer, face, s));
    for (auto l = loops.begin(); l != loops.end(); ++l) {
        if (l != outer) {
            out.loops.push_back(loop_points(**l, face, s));
        }
    }
    if (!face.orientation.value_or(true)) {
        for (auto& l : out.loops) {
            std::reverse(l.begin(), l.end());
        }
    }
    return out;
}

bool add(const taxonomy::geom_item& item, std::shared_ptr<polyhedron> shape, kernels::abstract_kernel::results& out) {
    if (shape->faces.empty()) {
        return false;
    }
    conversion_result r;
    r.item_id = item.instance.expired() ? 0 : static_cast<int>(item.instance.id());
    r.placement = item.matrix ? item.matrix : taxonomy::make<taxonomy::matrix4>();
    r.shape = std::move(shape);
    r.style = item.surface_style;
    out.push_back(std::move(r));
    return true;
}

} // namespace

polyhedral_kernel::polyhedral_kernel(const geom::settings& s, kestrum::logger& log) : abstract_kernel(backend_name, s, log) {}

bool polyhedral_kernel::convert_impl(std::shared_ptr<taxonomy::extrusion> item, results& out) {
    const auto profile = taxonomy::dcast<taxonomy::face>(item->basis);
    if (!profile || !item->direction) {
        throw std::runtime_error("An extrusion needs a profile and a direction");
    }
    polygon_face section = face_loops(*profile, settings());
    const Eigen::Vector3d along = item->direction->ccomponents().normalized() * item->depth;
    if (section.loops.empty() || section.loops.front().size() < 3 || !along.allFinite() || along.isZero(0.0)) {
        throw std::runtime_error("Degenerate extrusion");
    }
    // The outline winds counter-clockwise about the extrusion direction and the holes the other
    // way; then every side quad below faces out of the solid.
    for (std::size_t i = 0; i < section.loops.size(); ++i) {
        auto& loop = section.loops[i];
        const double turn = newell_normal(loop).dot(along);
        if ((i == 0) != (turn > 0.0)) {
            std::reverse(loop.begin(), loop.end());
        }
    }
    std::vector<polygon_face> faces;
    polygon_face bottom;
    polygon_face top;
    for (const auto& loop : section.loops) {
        loop3 down(loop.rbegin(), loop.rend());
        loop3 up;
        for (const auto& p : loop) {
            up.push_back(p + along);
        }
        bottom.loops.push_back(std::move(down));
        top.loops.push_back(std::move(up));
        for (std::size_t k = 0; k < loop.size(); ++k) {
            const Eigen::Vector3d& a = loop[k];
            const Eigen::Vector3d& b = loop[(k + 1) % loop.size()];
            faces.push_back({{{a, b, b + along, a + along}}});
        }
    }
    faces.push_back(std::move(bottom));
    faces.push_back(std::move(top));
    return add(*item, std::make_shared<polyhedron>(std::move(faces), true), out);
}

bool polyhedral_kernel::convert_impl(std::shared_ptr<taxonomy::shell> item, results& out) {
    std::vector<polygon_face> faces;
    faces.reserve(item->children.size());
    for (const auto& f : item->children) {
        polygon_face face = face_loops(*f, settings());
        if (!face.loops.empty() && face.loops.front().size() >= 3) {
            faces.push_back(std::move(face));
        }
    }
    return add(*item, std::make_shared<polyhedron>(std::move(faces), item->closed.value_or(false)), out);
}

bool polyhedral_kernel::convert_impl(std::shared_ptr<taxonomy::face> item, results& out) {
    std::vector<polygon_face> faces;
    polygon_face face = face_loops(*item, settings());
    if (!face.loops.empty() && face.loops.front().size() >= 3) {
        faces.push_back(std::move(face));
    }
    return add(*item, std::make_shared<polyhedron>(std::move(faces), false), out);
}

bool polyhedral_kernel::convert_openings(const express::base&, const std::vector<std::pair<item_ptr, taxonomy::matrix4>>&,
                                         const results&, const taxonomy::matrix4&, results&) {
    return false;
}

kernels::abstract_kernel* polyhedral_kernel::clone(kestrum::logger& log) const {
    return new polyhedral_kernel(settings(), log);
}

} // namespace kestrum::geom::polyhedral
