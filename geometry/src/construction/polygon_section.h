#pragma once

// One boundary polygon of a loft section or of a swept-disk ring, and the stitching of two such
// polygons into triangles.

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::impl {

struct polygon_section {
    // A closed ring does not repeat its first vertex.
    std::vector<std::shared_ptr<taxonomy::point3>> points;
    // One set per vertex, or empty when the boundary has no vertex tags.
    std::vector<std::set<std::string>> tags;
    bool closed = false;
    // Outer boundary or hole: selects the side the triangles face.
    bool exterior = true;

    void reverse();
};

// The boundary's polygon mapped by `placement` (when given), without repeated points.
polygon_section section_polygon(const std::shared_ptr<taxonomy::loop>& loop,
                                const std::shared_ptr<taxonomy::matrix4>& placement, bool exterior);

// Appends the triangles between two corresponding boundaries to the shell, by position or, for
// tagged boundaries, by shared tags.
void connect_sections(const std::shared_ptr<taxonomy::shell>& shell, const polygon_section& a,
                      const polygon_section& b);

} // namespace kestrum::geom::impl
