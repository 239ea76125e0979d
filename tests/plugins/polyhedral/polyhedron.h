#pragma once

// The shapes of the polyhedral kernel: planar faces, each an outline with holes, in the shape's own
// coordinates. A compound is simply the union of its parts' faces.

#include "kestrum/conversion_result.h"
#include "polyhedral/polyhedral_kernel.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::geom::polyhedral {

// One planar face: its outline first, then its holes, each without a closing repeat. The outline
// winds counter-clockwise seen from the side the face looks to.
struct polygon_face {
    std::vector<std::vector<Eigen::Vector3d>> loops;
};

// A face cut into triangles: its points (all loops one after the other), the triangles indexing
// them, and the unit normal of the outline (zero for a degenerate face, which has no triangles).
struct face_triangles {
    std::vector<Eigen::Vector3d> points;
    std::vector<std::array<int, 3>> triangles;
    Eigen::Vector3d normal = Eigen::Vector3d::Zero();
};

// Replaces what `out` held, reusing its storage: shapes are cut face after face.
void triangulate_face(const polygon_face& face, face_triangles& out);

// Twice the loop's area along its normal (Newell's method): robust for outlines with collinear or
// slightly non-planar points.
Eigen::Vector3d newell_normal(const std::vector<Eigen::Vector3d>& loop);

class polyhedron : public conversion_result_shape {
public:
    polyhedron() = default;
    polyhedron(std::vector<polygon_face> faces, bool closed) : faces(std::move(faces)), closed(closed) {}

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

    std::vector<polygon_face> faces;
    bool closed = false;

private:
    // Room in the mesh for this shape's vertices and triangles, made at once instead of by
    // doubling as they arrive.
    void reserve_room(triangulation& target, bool emit_normals) const;
};

} // namespace kestrum::geom::polyhedral
