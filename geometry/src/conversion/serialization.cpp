/*
 * Turns a native representation into text plus flat lists of colours and style ids. The lists
 * follow the order of the results, with four colour values and one id each, while the text holds
 * all shapes merged by as_compound.
 */
#include "kestrum/serialization.h"

#include "kestrum/native.h"
#include "kestrum/taxonomy.h"

#include <cmath>

namespace kestrum::geom {

serialization::serialization(const native& n) : representation(n.settings, n.entity, n.id) {
    for (const conversion_result& r : n.results) {
        if (r.style) {
            const taxonomy::style& s = *r.style;
            const taxonomy::colour& colour = s.use_surface && s.surface.components_ ? s.surface : s.diffuse;
            const Eigen::Vector3d& rgb = colour.ccomponents();
            colours.insert(colours.end(), {rgb.x(), rgb.y(), rgb.z()});
        } else {
            // The marker for a missing style still fills three places, so result i starts at 4 *
            // i.
            colours.insert(colours.end(), {-1.0, -1.0, -1.0});
        }
        // Stored as opacity: a transparency of 0.25 gives 0.75, an unset one 1.
        colours.push_back(r.style && !std::isnan(r.style->transparency) ? 1.0 - r.style->transparency : 1.0);
        // A style made from a model instance that still exists is named by that instance's id.
        const bool live_source = r.style && !r.style->instance.expired();
        style_ids.push_back(live_source ? static_cast<int>(r.style->instance.id()) : -1);
    }
    const std::unique_ptr<conversion_result_shape> compound(n.as_compound(false));
    if (compound) {
        compound->serialize(taxonomy::matrix4(), text);
    }
}

} // namespace kestrum::geom
