/*
 * Builds one mesh from all the results of a native representation. Each shape writes its triangles
 * into this object, with an index into the shared material list, and the vertices are rebased once
 * all shapes are in.
 */
#include "kestrum/triangulation.h"

#include "kestrum/logger.h"
#include "kestrum/native.h"
#include "kestrum/surface_style.h"
#include "kestrum/taxonomy.h"

#include <algorithm>

namespace kestrum::geom {

namespace {

// The position of `style` in `materials` (compared by handle), appended when absent.
int material_index(std::vector<std::shared_ptr<taxonomy::style>>& materials,
                   const std::shared_ptr<taxonomy::style>& style) {
    const auto it = std::find(materials.begin(), materials.end(), style);
    if (it != materials.end()) {
        return static_cast<int>(it - materials.begin());
    }
    materials.push_back(style);
    return static_cast<int>(materials.size() - 1);
}

} // namespace

triangulation::triangulation(const geom::settings& s, const std::string& entity_name, const std::string& geometry_id)
    : representation(s, entity_name, geometry_id) {}

triangulation::triangulation(const native& n) : representation(n.settings, n.entity, n.id) {
    const bool default_materials = settings.get<settings_detail::ApplyDefaultMaterials>().get();
    for (const conversion_result& r : n.results) {
        // Vertices are welded within one result only; indices run on across results.
        welded_before += static_cast<int>(weld_map.size());
        // Cleared only after its size has been added: if the first result welded to 8 finite
        // vertices, the first vertex of the next gets index 8.
        weld_map.clear();
        // The index -1 stands for no style and is passed on as such when default materials are
        // off.
        int style_index = r.style ? material_index(materials, r.style) : -1;
        if (style_index == -1 && default_materials) {
            const std::shared_ptr<taxonomy::style> fallback = get_default_style(entity);
            style_index = material_index(materials, fallback);
        }
        const std::shared_ptr<taxonomy::matrix4> placement =
            r.placement ? r.placement : taxonomy::make<taxonomy::matrix4>();
        r.shape->triangulate_into(settings, *placement, this, r.item_id, style_index, logger::root());
    }
    // Must follow the loop, since the centre is taken from the extent of the whole mesh.
    rebase_vertices_();
}

// The caller owns the returned object.
triangulation* triangulation::empty(const geom::settings& s) { return new triangulation(s, "", ""); }

} // namespace kestrum::geom
