#pragma once

// The shapes of the polyhedral kernel: planar faces, each an outline with holes, in the shape's own
// coordinates. A compound is simply the union of its parts' faces.

#include "kestrum/conversion_result.h"
#include "polyhedral/ear_clipping.h"
#include "polyhedral/polyhedral_kernel.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrum::geom::polyhedral {

// One planar face: its outline first, then its holes, each without a closing repeat. The outline
// winds counter-clockwise seen from the side the face looks to.
struct polygon_face {
    std::vector<std::vector<Eigen::Vector3d>> loops;
};

// A face as a polyhedron keeps it: the corners of all its loops one after the other, and how many
// corners each loop has, outline first.
struct face_view {
    std::span<const Eigen::Vector3d> points;
    std::span<const std::uint32_t> loop_sizes;
};

// A face cut into triangles: its points (all loops one after the other), the triangles indexing
// them, and the unit normal of the outline (zero for a face without area or with a coordinate that
// is not finite, which has no triangles).
struct face_triangles {
    std::span<const Eigen::Vector3d> points;
    std::vector<std::array<int, 3>> triangles;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
    // The loops in the face's plane and the arrays the cut works in, kept with the triangles from
    // face to face: most faces are too small to be worth fresh ones.
    std::vector<std::vector<Eigen::Vector2d>> flat;
    cutting_arrays arrays;
};

// Replaces what `out` held, reusing its storage: shapes are cut face after face. `out` refers to
// the face's points.
void triangulate_face(const face_view& face, face_triangles& out);

// The exponent e for which 2^e brings the largest coordinate of the points into [1, 2); 0 when the
// points are all zero or one is infinite. Scaled by 2^e, the products and sums of a face's
// coordinates neither underflow nor overflow whatever its size, and, a power of two being exact,
// every result comes out as at the face's own size wherever that one was representable.
int unit_exponent(std::span<const Eigen::Vector3d> points);

// Twice the area along its normal (Newell's method) of the loop scaled by 2^exponent: robust for
// outlines with collinear or slightly non-planar points.
Eigen::Vector3d newell_normal(std::span<const Eigen::Vector3d> loop, int exponent);

class polyhedron : public conversion_result_shape {
public:
    explicit polyhedron(bool closed) : closed(closed) {}

    // Room for `faces` faces of `points` corners in all, one loop each.
    void reserve(std::size_t faces, std::size_t points);
    // Appends the face; a face without loops is left out.
    void add_face(const polygon_face& face);
    std::size_t face_count() const { return face_loop_counts_.size(); }
    // The faces in the order they were added.
    template <typename F>
    void for_each_face(F fn) const {
        std::size_t point = 0;
        std::size_t loop = 0;
        for (const std::uint32_t loops : face_loop_counts_) {
            std::size_t corners = 0;
            for (std::size_t l = loop; l < loop + loops; ++l) {
                corners += loop_sizes_[l];
            }
            fn(face_view{std::span(points_).subspan(point, corners), std::span(loop_sizes_).subspan(loop, loops)});
            point += corners;
            loop += loops;
        }
    }

    std::string_view kernel_name() const override { return backend_name; }
    // Vertices are welded per face, so every face keeps its own normal; with normals switched off
    // the whole shape is welded.
    void triangulate_into(geom::settings s, const taxonomy::matrix4& placement, triangulation* target, int item_id,
                          int style_index, logger& log) const override;
    // "v x y z" lines, then "f a b c" lines numbering the vertices of this text from 1.
    void serialize(const taxonomy::matrix4& placement, std::string& out) const override;
    bool is_closed() const override { return closed; }
    opaque_number area() const override;
    // Meaningful for a closed shape only: the signed volume its faces enclose.
    opaque_number volume() const override;
    conversion_result_shape* to_compound() override { return this; }
    conversion_result_shape* add_to_compound(conversion_result_shape* other) const override;
    conversion_result_shape* moved(std::shared_ptr<taxonomy::matrix4> m) const override;
    void projected_areas(const std::shared_ptr<taxonomy::matrix4>& frame, double& a, double& b, double& c,
                         double deflection) const override;

    bool closed = false;

private:
    // The faces kept flat, in three lists rather than a list per loop: a mesh of thousands of
    // triangles would otherwise be thousands of small blocks to allocate on a worker and to free
    // wherever the element is dropped.
    // The corners of every loop of every face, one after the other.
    std::vector<Eigen::Vector3d> points_;
    // The number of corners of each loop.
    std::vector<std::uint32_t> loop_sizes_;
    // The number of loops of each face.
    std::vector<std::uint32_t> face_loop_counts_;

    // Room in the mesh for this shape's vertices and triangles, made at once instead of by
    // doubling as they arrive.
    void reserve_room(triangulation& target, bool emit_normals) const;
};

} // namespace kestrum::geom::polyhedral
