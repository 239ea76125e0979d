#include "kestrum/triangulation.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrum::geom {

namespace {

using namespace settings_detail;

// Coordinates are stored in file units when units are converted back.
double unit_factor(const geom::settings& s) {
    return s.get<ConvertBackUnits>().get() ? s.get<LengthUnit>().get() : 1.0;
}

} // namespace

int triangulation::addVertex(int a, int b, double x, double y, double z) {
    if (settings.get<ConvertBackUnits>().get()) {
        const double u = settings.get<LengthUnit>().get();
        x /= u;
        y /= u;
        z /= u;
    }
    int index;
    if (settings.get<WeldVertices>().get()) {
        const int next = welded_before + static_cast<int>(weld_map.size());
        // NaN would break the map's ordering; such a vertex takes the next index and counts among
        // the vertices the map does not hold, so later indices stay contiguous.
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
            index = next;
            ++welded_before;
        } else {
            const auto [it, inserted] = weld_map.try_emplace({a, b, x, y, z}, next);
            if (!inserted) {
                return it->second;
            }
            index = next;
        }
    } else {
        index = static_cast<int>(verts.size() / 3);
    }
    verts.push_back(x);
    verts.push_back(y);
    verts.push_back(z);
    return index;
}

void triangulation::registerEdgeCount(int a, int b, std::map<std::pair<int, int>, int>& counts) const {
    ++counts[{std::min(a, b), std::max(a, b)}];
}

std::vector<double> triangulation::box_project_uvs(const std::vector<double>& vertices,
                                                  const std::vector<double>& normals) {
    if (vertices.size() < 3) {
        return {};
    }
    std::vector<double> uvs(2 * (vertices.size() / 3), 0.0);
    // Only whole triples of both lists are read: a short normal list leaves the rest at (0, 0).
    const std::size_t limit = std::min(vertices.size(), normals.size());
    for (std::size_t k = 0; 3 * k + 2 < limit && 2 * k + 1 < uvs.size(); ++k) {
        const std::size_t i = 3 * k;
        const double nx = std::abs(normals[i]);
        const double ny = std::abs(normals[i + 1]);
        const double nz = std::abs(normals[i + 2]);
        if (nx > ny && nx > nz) {
            uvs[2 * k] = vertices[i + 2];
            uvs[2 * k + 1] = vertices[i + 1];
        } else if (ny > nx && ny > nz) {
            uvs[2 * k] = vertices[i];
            uvs[2 * k + 1] = vertices[i + 2];
        } else if (nz > nx && nz > ny) {
            uvs[2 * k] = vertices[i];
            uvs[2 * k + 1] = vertices[i + 1];
        }
    }
    return uvs;
}

void triangulation::rebase_vertices_() {
    const auto& distance = settings.get<VertexRebaseDistance>().value;
    if (!distance || *distance <= 0.0 || verts.size() < 3) {
        return;
    }
    const std::size_t n = verts.size() / 3;
    double largest = 0.0;
    for (std::size_t i = 0; i < 3 * n; ++i) {
        largest = std::max(largest, std::abs(verts[i]));
    }
    // Compared in the kernel's unit of length, also when the vertices are stored in file units.
    if (*distance >= unit_factor(settings) * largest) {
        return;
    }
    for (std::size_t axis = 0; axis < 3; ++axis) {
        double low = std::numeric_limits<double>::infinity();
        double high = -std::numeric_limits<double>::infinity();
        for (std::size_t v = 0; v < n; ++v) {
            low = std::min(low, verts[3 * v + axis]);
            high = std::max(high, verts[3 * v + axis]);
        }
        const double centre = (low + high) / 2.0;
        for (std::size_t v = 0; v < n; ++v) {
            verts[3 * v + axis] -= centre;
        }
        offset[axis] = centre;
    }
}

} // namespace kestrum::geom
