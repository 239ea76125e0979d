#pragma once

#include "kestrum/representation.h"
#include "kestrum/weld_node_allocator.h"

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kestrum::geom {

namespace taxonomy {
class style;
}

class native;

// One flat mesh of all results of a representation, with its materials. Kernels fill it while
// triangulating: vertices through addVertex, everything else straight into the buffers. The member
// order is part of the plug-in interface. Buffers a kernel does not fill stay empty.
class triangulation : public representation {
public:
    // An empty mesh.
    triangulation(const geom::settings& s, const std::string& entity, const std::string& id);
    // The mesh of every result of `n`, with their styles, the entity's default style for results
    // without one, and the vertices rebased when they lie far from the origin.
    explicit triangulation(const native& n);

    // A new empty mesh (caller owns) with a copy of `s` and empty entity and id.
    static triangulation* empty(const geom::settings& s);

    // Appends a vertex (converted to file units when units are converted back) and returns its
    // index. Vertices of one result with equal tags and equal coordinates are welded into one; a
    // vertex with a non-finite coordinate is never welded. Indices run on without gaps.
    int addVertex(int a, int b, double x, double y, double z);
    // Counts the undirected edge (a, b) in the caller's map, under (min, max).
    void registerEdgeCount(int a, int b, std::map<std::pair<int, int>, int>& counts) const;
    // Two texture coordinates per vertex by box projection along each normal's dominant axis; (0, 0)
    // where there is no single dominant axis or no complete normal.
    static std::vector<double> box_project_uvs(const std::vector<double>& vertices, const std::vector<double>& normals);

    // x, y, z per vertex.
    std::vector<double> verts;
    // Three vertex indices per triangle.
    std::vector<int> triangles;
    // Vertex indices per face without holes, one list per face.
    std::vector<std::vector<int>> polygons;
    // Per face: the outer boundary, then each hole, as lists of vertex indices.
    std::vector<std::vector<std::vector<int>>> polygons_with_holes;
    // Two vertex indices per edge.
    std::vector<int> edges;
    // x, y, z per vertex, parallel to `verts`.
    std::vector<double> normals;
    // u, v per vertex.
    std::vector<double> uvs;
    // Per triangle: an index into `materials`, -1 for none.
    std::vector<int> triangle_materials;
    // The styles of the mesh, each once (compared by handle).
    std::vector<std::shared_ptr<taxonomy::style>> materials;
    // Per triangle: the item id of the result it came from.
    std::vector<int> triangle_items;
    // Per edge: the item id of the result it came from.
    std::vector<int> edge_items;
    // Where the rebased vertices belong: add it to every vertex to put the mesh back in place.
    std::vector<double> offset{0.0, 0.0, 0.0};
    // The number of vertices the weld map does not hold: those of earlier results and the
    // non-finite ones of the current result.
    int welded_before = 0;
    // The current result's welded vertices, keyed by (a, b, x, y, z).
    std::map<std::tuple<int, int, double, double, double>, int, std::less<>,
             impl::weld_node_allocator<std::pair<const std::tuple<int, int, double, double, double>, int>>>
        weld_map;

private:
    // Moves a mesh that lies farther from the origin than VertexRebaseDistance to its own centre and
    // records the centre in `offset`.
    void rebase_vertices_();
};

} // namespace kestrum::geom
