#include "polyhedral/polyhedral_kernel.h"

#include "polyhedral/polyhedron.h"
#include "construction/segment_limit.h"
#include "kestrum/logger.h"
#include "kestrum/taxonomy.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <stdexcept>
#include <variant>

namespace kestrum::geom::polyhedral {
namespace {

using loop3 = std::vector<Eigen::Vector3d>;

bool placed(const taxonomy::geom_item& item) { return item.matrix && item.matrix->components_; }

bool reversed(const taxonomy::item& item) { return !item.orientation.value_or(true); }

const taxonomy::point3* trim_point(const taxonomy::trim& t) {
    const auto* p = std::get_if<std::shared_ptr<taxonomy::point3>>(&t);
    return p ? p->get() : nullptr;
}

// A segment from one point to another that nothing moves, turns round or subdivides: its polygon is
// its two end points as they are.
bool plain_segment(const taxonomy::edge* e) {
    return e && (!e->basis || e->basis->kind() == taxonomy::kinds::line) && trim_point(e->start) &&
           trim_point(e->end) && e->segments < 2 && !reversed(*e) && !placed(*e);
}

// Whether the loop's polygon can be read from its edges' end points, without the point items that
// loop::to_polygon makes for every corner. Faces of meshes are such loops, so most loops are; made
// per corner of every face, those items would be most of the conversion's work.
bool plain_polygon(const taxonomy::loop& loop) {
    return !reversed(loop) && !placed(loop) &&
           std::all_of(loop.children.begin(), loop.children.end(), [](const auto& e) { return plain_segment(e.get()); });
}

// The polygon loop::to_polygon gives a plain loop, point for point: each edge's points follow the
// previous ones, a first point within the tolerance of the last one left out, and a closed loop
// that does not end where it began gets its first point again. Refused as loop::to_polygon refuses
// it, before anything is allocated: the ceiling on the points of a construction guards memory.
void plain_polygon_points(const taxonomy::loop& loop, double tolerance, loop3& out) {
    impl::check_point_count(loop.children.size() + 1);
    out.clear();
    out.reserve(loop.children.size() + 1);
    for (const auto& e : loop.children) {
        const Eigen::Vector3d& start = trim_point(e->start)->ccomponents();
        if (out.empty() || (out.back() - start).norm() >= tolerance) {
            out.push_back(start);
        }
        out.push_back(trim_point(e->end)->ccomponents());
    }
    if (loop.closed.value_or(false) && out.size() >= 2 && (out.front() - out.back()).norm() > tolerance) {
        out.push_back(out.front());
    }
}

void polygon_points(const taxonomy::loop& loop, const geom::settings& s, double tolerance, loop3& out) {
    if (plain_polygon(loop)) {
        plain_polygon_points(loop, tolerance, out);
        return;
    }
    const std::vector<taxonomy::point3> polygon = loop.to_polygon(s);
    out.clear();
    out.reserve(polygon.size());
    for (const auto& p : polygon) {
        out.push_back(p.ccomponents());
    }
}

// Replaces `out` with the loop's points with the face's placement applied and without the closing
// repeat.
void loop_points(const taxonomy::loop& loop, const taxonomy::face& face, const geom::settings& s, loop3& out) {
    const Eigen::Matrix4d& m = face.matrix ? face.matrix->ccomponents() : taxonomy::eigen_defaults<Eigen::Matrix4d>();
    const double tolerance = s.get<settings_detail::Precision>().get();
    polygon_points(loop, s, tolerance, out);
    for (auto& p : out) {
        const Eigen::Vector3d local = p;
        p = m.block<3, 3>(0, 0) * local + m.block<3, 1>(0, 3);
    }
    while (out.size() > 1 && (out.front() - out.back()).norm() <= tolerance) {
        out.pop_back();
    }
}

// Replaces `out` with the face's loops, outline first: the loop marked exterior, or else the first
// one. A face used reversed has every loop reversed. The lists of `out` are reused: a shell's faces
// are read one after the other into the same one.
void face_loops(const taxonomy::face& face, const geom::settings& s, polygon_face& out) {
    const auto& loops = face.children;
    if (std::any_of(loops.begin(), loops.end(), [](const auto& l) { return !l; })) {
        throw std::runtime_error("A face holds an empty loop");
    }
    auto outer = std::find_if(loops.begin(), loops.end(), [](const auto& l) { return l->exterior.value_or(false); });
    if (outer == loops.end()) {
        outer = loops.begin();
    }
    out.loops.resize(loops.size());
    if (outer == loops.end()) {
        return;
    }
    loop_points(**outer, face, s, out.loops.front());
    std::size_t next = 1;
    for (auto l = loops.begin(); l != loops.end(); ++l) {
        if (l != outer) {
            loop_points(**l, face, s, out.loops[next++]);
        }
    }
    if (!face.orientation.value_or(true)) {
        for (auto& l : out.loops) {
            std::reverse(l.begin(), l.end());
        }
    }
}

polygon_face face_loops(const taxonomy::face& face, const geom::settings& s) {
    polygon_face out;
    face_loops(face, s, out);
    return out;
}

// Whether the face has an outline to cut into triangles: three corners apart by more than the
// precision, none of them out of the numbers' range.
bool has_area(const polygon_face& face) {
    return !face.loops.empty() && face.loops.front().size() >= 3 &&
           std::all_of(face.loops.begin(), face.loops.end(), [](const loop3& loop) {
               return std::all_of(loop.begin(), loop.end(), [](const Eigen::Vector3d& p) { return p.allFinite(); });
           });
}

// An item none of whose faces can be cut into triangles converts to nothing, which is reported
// rather than left for the missing element to tell.
bool add(const taxonomy::geom_item& item, std::shared_ptr<polyhedron> shape, kernels::abstract_kernel::results& out,
         kestrum::logger& log) {
    if (shape->face_count() == 0) {
        log.message(kestrum::logger::error, "GEO", 27, "No face of the item can be triangulated", item.instance);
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
    if (!has_area(section) || !along.allFinite() || along.isZero(0.0)) {
        throw std::runtime_error("Degenerate extrusion");
    }
    // The outline winds counter-clockwise about the extrusion direction and the holes the other
    // way; then every side quad below faces out of the solid.
    for (std::size_t i = 0; i < section.loops.size(); ++i) {
        auto& loop = section.loops[i];
        const double turn = newell_normal(loop, unit_exponent(loop)).dot(along);
        if ((i == 0) != (turn > 0.0)) {
            std::reverse(loop.begin(), loop.end());
        }
    }
    auto shape = std::make_shared<polyhedron>(true);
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
            shape->add_face({{{a, b, b + along, a + along}}});
        }
    }
    shape->add_face(bottom);
    shape->add_face(top);
    return add(*item, std::move(shape), out, *logger);
}

bool polyhedral_kernel::convert_impl(std::shared_ptr<taxonomy::shell> item, results& out) {
    auto shape = std::make_shared<polyhedron>(item->closed.value_or(false));
    // Meshes are made of triangles: room for three corners a face, grown as larger faces come.
    shape->reserve(item->children.size(), 3 * item->children.size());
    polygon_face face;
    for (const auto& f : item->children) {
        if (!f) {
            throw std::runtime_error("A shell holds an empty face");
        }
        face_loops(*f, settings(), face);
        if (has_area(face)) {
            shape->add_face(face);
        }
    }
    return add(*item, std::move(shape), out, *logger);
}

bool polyhedral_kernel::convert_impl(std::shared_ptr<taxonomy::face> item, results& out) {
    auto shape = std::make_shared<polyhedron>(false);
    const polygon_face face = face_loops(*item, settings());
    if (has_area(face)) {
        shape->add_face(face);
    }
    return add(*item, std::move(shape), out, *logger);
}

bool polyhedral_kernel::convert_openings(const express::base&, const std::vector<std::pair<item_ptr, taxonomy::matrix4>>&,
                                         const results&, const taxonomy::matrix4&, results&) {
    return false;
}

kernels::abstract_kernel* polyhedral_kernel::clone(kestrum::logger& log) const {
    return new polyhedral_kernel(settings(), log);
}

} // namespace kestrum::geom::polyhedral
