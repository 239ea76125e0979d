#include "polyhedral/polyhedron.h"

#include "geometry/conversion/double_number.h"
#include "polyhedral/ear_clipping.h"
#include "kestrum/settings.h"
#include "kestrum/taxonomy/values.h"
#include "kestrum/triangulation.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace kestrum::geom::polyhedral {
namespace {

using test::number;

Eigen::Vector3d place(const Eigen::Matrix4d& m, const Eigen::Vector3d& p) {
    return m.block<3, 3>(0, 0) * p + m.block<3, 1>(0, 3);
}

void write_number(std::string& out, double v) {
    char buffer[32];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    out.append(buffer, end);
}

// Room for `more` elements; growing at least geometrically, so that a mesh filled from many shapes
// is not copied once for each.
template <typename T>
void make_room(std::vector<T>& list, std::size_t more) {
    if (list.capacity() - list.size() < more) {
        list.reserve(std::max(list.size() + more, 2 * list.capacity()));
    }
}

template <typename F>
void for_each_triangle(const polyhedron& shape, F fn) {
    face_triangles t;
    shape.for_each_face([&](const face_view& f) {
        triangulate_face(f, t);
        for (const auto& tri : t.triangles) {
            fn(t.points[tri[0]], t.points[tri[1]], t.points[tri[2]]);
        }
    });
}

// 2^exponent within the powers of two a double holds: below 2^-1022 a factor would lose digits,
// and none is above 2^1023. Clamped so, a number scaled towards 1 from beyond either end still
// comes out far from both.
double power_of_two(int exponent) { return std::ldexp(1.0, std::clamp(exponent, -1022, 1023)); }

} // namespace

int unit_exponent(std::span<const Eigen::Vector3d> points) {
    double largest = 0.0;
    for (const auto& p : points) {
        largest = std::max(largest, p.cwiseAbs().maxCoeff());
    }
    return largest > 0.0 && std::isfinite(largest) ? -std::ilogb(largest) : 0;
}

Eigen::Vector3d newell_normal(std::span<const Eigen::Vector3d> loop, int exponent) {
    const double scale = power_of_two(exponent);
    Eigen::Vector3d n = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < loop.size(); ++i) {
        const Eigen::Vector3d p = loop[i] * scale;
        const Eigen::Vector3d q = loop[(i + 1) % loop.size()] * scale;
        n += Eigen::Vector3d((p.y() - q.y()) * (p.z() + q.z()), (p.z() - q.z()) * (p.x() + q.x()),
                             (p.x() - q.x()) * (p.y() + q.y()));
    }
    return n;
}

void triangulate_face(const face_view& face, face_triangles& out) {
    out.points = face.points;
    out.triangles.clear();
    out.normal = Eigen::Vector3d::Zero();
    if (face.loop_sizes.empty() || !std::all_of(face.points.begin(), face.points.end(),
                                                [](const Eigen::Vector3d& p) { return p.allFinite(); })) {
        return;
    }
    // The face is cut at the size where its coordinates are near 1: its normal's length is the
    // square root of a sum of squares of areas, which would underflow or overflow long before
    // the coordinates do.
    const int exponent = unit_exponent(face.points);
    const double scale = power_of_two(exponent);
    Eigen::Vector3d n = newell_normal(face.points.first(face.loop_sizes.front()), exponent);
    const double largest = n.cwiseAbs().maxCoeff();
    if (!(largest > 0.0)) {
        return;
    }
    // A thin face's normal is small even so; brought near 1 as well before its length is taken.
    n *= power_of_two(-std::ilogb(largest));
    out.normal = n / n.norm();
    // A frame (u, v) of the face's plane with u x v along the normal, so that the outline winds
    // counter-clockwise in it.
    const Eigen::Vector3d helper =
        std::abs(out.normal.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
    const Eigen::Vector3d u = out.normal.cross(helper).normalized();
    const Eigen::Vector3d v = out.normal.cross(u);
    // The loops in the plane's frame.
    auto& flat = out.flat;
    flat.resize(face.loop_sizes.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < face.loop_sizes.size(); ++i) {
        auto& f = flat[i];
        f.clear();
        f.reserve(face.loop_sizes[i]);
        for (const auto& p : face.points.subspan(next, face.loop_sizes[i])) {
            const Eigen::Vector3d scaled = p * scale;
            f.emplace_back(scaled.dot(u), scaled.dot(v));
        }
        next += face.loop_sizes[i];
    }
    ear_clip(flat, out.triangles, out.arrays);
}

void polyhedron::reserve(std::size_t faces, std::size_t points) {
    points_.reserve(points);
    loop_sizes_.reserve(faces);
    face_loop_counts_.reserve(faces);
}

void polyhedron::add_face(const polygon_face& face) {
    if (face.loops.empty()) {
        return;
    }
    for (const auto& loop : face.loops) {
        points_.insert(points_.end(), loop.begin(), loop.end());
        loop_sizes_.push_back(static_cast<std::uint32_t>(loop.size()));
    }
    face_loop_counts_.push_back(static_cast<std::uint32_t>(face.loops.size()));
}

void polyhedron::reserve_room(triangulation& target, bool emit_normals) const {
    const std::size_t points = points_.size();
    std::size_t triangles = 0;
    for_each_face([&](const face_view& f) {
        // A polygon with holes cuts into two triangles fewer than its corners and the bridges'.
        if (f.points.size() >= 3) {
            triangles += f.points.size() - 2 + 2 * (f.loop_sizes.size() - 1);
        }
    });
    // Only a face's own vertices are welded when faces keep their normals, so every corner is a
    // vertex; welded across faces, the corners would overstate the vertices several times.
    if (emit_normals) {
        make_room(target.verts, 3 * points);
        make_room(target.normals, 3 * points);
    }
    make_room(target.triangles, 3 * triangles);
    make_room(target.triangle_materials, triangles);
    make_room(target.triangle_items, triangles);
}

void polyhedron::triangulate_into(geom::settings s, const taxonomy::matrix4& placement, triangulation* target,
                                  int item_id, int style_index, logger&) const {
    const Eigen::Matrix4d& m = placement.ccomponents();
    const Eigen::Matrix3d linear = m.block<3, 3>(0, 0);
    // A mirroring placement turns the faces inside out unless their winding is turned too.
    const bool mirrored = linear.determinant() < 0.0;
    const Eigen::Matrix3d normal_matrix = linear.inverse().transpose();
    const bool emit_normals = !s.get<settings_detail::DontEmitNormals>().get();
    reserve_room(*target, emit_normals);
    // The vertex indices and the triangles of one face, kept from face to face.
    std::vector<int> index;
    face_triangles t;
    int f = -1;
    for_each_face([&](const face_view& face) {
        ++f;
        triangulate_face(face, t);
        if (t.triangles.empty()) {
            return;
        }
        const Eigen::Vector3d normal = (normal_matrix * t.normal).normalized();
        index.assign(t.points.size(), 0);
        for (std::size_t i = 0; i < t.points.size(); ++i) {
            const Eigen::Vector3d p = place(m, t.points[i]);
            const std::size_t before = target->verts.size();
            index[i] = target->addVertex(emit_normals ? f : 0, 0, p.x(), p.y(), p.z());
            if (emit_normals && target->verts.size() != before) {
                target->normals.insert(target->normals.end(), {normal.x(), normal.y(), normal.z()});
            }
        }
        for (const auto& tri : t.triangles) {
            const int a = index[tri[0]];
            const int b = mirrored ? index[tri[2]] : index[tri[1]];
            const int c = mirrored ? index[tri[1]] : index[tri[2]];
            target->triangles.insert(target->triangles.end(), {a, b, c});
            target->triangle_materials.push_back(style_index);
            target->triangle_items.push_back(item_id);
        }
    });
}

void polyhedron::serialize(const taxonomy::matrix4& placement, std::string& out) const {
    const Eigen::Matrix4d& m = placement.ccomponents();
    int next = 1;
    std::string faces_text;
    face_triangles t;
    for_each_face([&](const face_view& f) {
        triangulate_face(f, t);
        for (const auto& p : t.points) {
            const Eigen::Vector3d q = place(m, p);
            out += "v";
            for (int k = 0; k < 3; ++k) {
                out += ' ';
                write_number(out, q[k]);
            }
            out += '\n';
        }
        for (const auto& tri : t.triangles) {
            faces_text += "f " + std::to_string(next + tri[0]) + " " + std::to_string(next + tri[1]) + " " +
                          std::to_string(next + tri[2]) + "\n";
        }
        next += static_cast<int>(t.points.size());
    });
    out += faces_text;
}

opaque_number polyhedron::area() const {
    double total = 0.0;
    for_each_triangle(*this, [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
        total += (b - a).cross(c - a).norm() / 2.0;
    });
    return number(total);
}

opaque_number polyhedron::volume() const {
    double total = 0.0;
    for_each_triangle(*this, [&](const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c) {
        total += a.dot(b.cross(c)) / 6.0;
    });
    return number(total);
}

conversion_result_shape* polyhedron::add_to_compound(conversion_result_shape* other) const {
    const auto* part = dynamic_cast<const polyhedron*>(other);
    if (part == nullptr) {
        throw std::runtime_error("A polyhedral compound takes only polyhedral shapes");
    }
    auto* out = new polyhedron(*this);
    out->closed = closed && part->closed;
    out->points_.insert(out->points_.end(), part->points_.begin(), part->points_.end());
    out->loop_sizes_.insert(out->loop_sizes_.end(), part->loop_sizes_.begin(), part->loop_sizes_.end());
    out->face_loop_counts_.insert(out->face_loop_counts_.end(), part->face_loop_counts_.begin(),
                                  part->face_loop_counts_.end());
    return out;
}

conversion_result_shape* polyhedron::moved(std::shared_ptr<taxonomy::matrix4> m) const {
    const Eigen::Matrix4d& matrix = m ? m->ccomponents() : Eigen::Matrix4d::Identity().eval();
    const bool mirrored = matrix.block<3, 3>(0, 0).determinant() < 0.0;
    auto* out = new polyhedron(*this);
    for (auto& p : out->points_) {
        p = place(matrix, p);
    }
    if (mirrored) {
        auto loop = out->points_.begin();
        for (const std::uint32_t size : out->loop_sizes_) {
            std::reverse(loop, loop + size);
            loop += size;
        }
    }
    return out;
}

void polyhedron::projected_areas(const std::shared_ptr<taxonomy::matrix4>& frame, double& a, double& b, double& c,
                                 double) const {
    const Eigen::Matrix4d& m = frame ? frame->ccomponents() : Eigen::Matrix4d::Identity().eval();
    Eigen::Vector3d axes[3];
    for (int k = 0; k < 3; ++k) {
        axes[k] = m.block<3, 1>(0, k).normalized();
    }
    a = b = c = 0.0;
    for_each_triangle(*this, [&](const Eigen::Vector3d& p, const Eigen::Vector3d& q, const Eigen::Vector3d& r) {
        const Eigen::Vector3d area = (q - p).cross(r - p) / 2.0;
        a += std::abs(area.dot(axes[0]));
        b += std::abs(area.dot(axes[1]));
        c += std::abs(area.dot(axes[2]));
    });
}

} // namespace kestrum::geom::polyhedral
