/*
 * Pairs a placement matrix with its settings and, when units are converted back, adds a version in
 * file units.
 */
#include "kestrum/transformation.h"

#include "kestrum/taxonomy.h"

namespace kestrum::geom {

transformation::transformation(const geom::settings& s, const std::shared_ptr<taxonomy::matrix4>& m)
    : settings(s), matrix(m) {
    using namespace settings_detail;
    const double length_unit = settings.get<LengthUnit>().get();
    if (m && settings.get<ConvertBackUnits>().get() && length_unit != 1.0) {
        // Copied first, so the shared matrix keeps its values. Only the translation is a length:
        // with a unit of 0.001, 2 becomes 2000.
        file_units_matrix = std::make_shared<taxonomy::matrix4>(*m);
        file_units_matrix->components().block<3, 1>(0, 3) /= length_unit;
    }
}

} // namespace kestrum::geom
