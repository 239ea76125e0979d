/*
 * Merges, measures or picks out the results of a conversion without changing them. Area and volume
 * go through as_compound, which transforms each result and joins them into one shape. The
 * projected areas skip the compound and visit each shape in its own coordinates.
 */
#include "kestrum/native.h"

#include "kestrum/taxonomy.h"

#include <Eigen/LU>

namespace kestrum::geom {

using namespace settings_detail;

conversion_result_shape* native::as_compound(bool kernel_units) const {
    // Lengths are scaled back only when kernel_units is false and ConvertBackUnits is set: a
    // LengthUnit of 0.001 then gives f = 1000.
    const double f = !kernel_units && settings.get<ConvertBackUnits>().get() ? 1.0 / settings.get<LengthUnit>().get()
                                                                             : 1.0;
    std::unique_ptr<conversion_result_shape> compound;
    for (const conversion_result& r : results) {
        std::unique_ptr<conversion_result_shape> contribution(r.apply_transform(f));
        if (!compound) {
            compound.reset(contribution->to_compound());
            // The compound has taken the first contribution over.
            contribution.release();
        } else {
            // The argument is evaluated first, so the old compound is deleted only after
            // add_to_compound has used it. The contribution stays owned by this loop.
            compound.reset(compound->add_to_compound(contribution.get()));
        }
    }
    // Null when there are no results; measure relies on this to report failure.
    return compound.release();
}

namespace {

template <class Measure>
bool measure(const native& n, double& out, Measure what) {
    // Zeroed first, so the caller reads a defined value even when false is returned.
    out = 0.0;
    const std::unique_ptr<conversion_result_shape> compound(n.as_compound(false));
    if (!compound) {
        return false;
    }
    out = what(*compound).to_double();
    return true;
}

} // namespace

bool native::calculate_surface_area(double& out) const {
    return measure(*this, out, [](const conversion_result_shape& s) { return s.area(); });
}

bool native::calculate_volume(double& out) const {
    return measure(*this, out, [](const conversion_result_shape& s) { return s.volume(); });
}

bool native::calculate_projected_surface_area(const std::shared_ptr<taxonomy::matrix4>& frame, double& a, double& b,
                                              double& c) const {
    a = b = c = 0.0;
    const Eigen::Matrix4d& axes = frame ? frame->ccomponents() : taxonomy::eigen_defaults<Eigen::Matrix4d>();
    const double deflection = settings.get<MesherLinearDeflection>().get();
    for (const conversion_result& r : results) {
        // The shapes sit in their own coordinates, so the frame is carried there.
        const Eigen::Matrix4d& placement =
            r.placement ? r.placement->ccomponents() : taxonomy::eigen_defaults<Eigen::Matrix4d>();
        const auto local_frame = taxonomy::make<taxonomy::matrix4>(placement.inverse() * axes);
        double x = 0.0;
        double y = 0.0;
        double z = 0.0;
        r.shape->projected_areas(local_frame, x, y, z, deflection);
        // A closed shape adds half of its reported areas, an open one all of them: an x of 8 adds
        // 4 or 8 to a.
        const double share = r.shape->is_closed() ? 0.5 : 1.0;
        a += x * share;
        b += y * share;
        c += z * share;
    }
    return true;
}

// An index outside the results gives null instead of throwing.
conversion_result_shape* native::item(int i) const {
    if (i < 0 || i >= static_cast<int>(results.size())) {
        return nullptr;
    }
    return results[i].shape->moved(results[i].placement);
}

int native::item_id(int i) const {
    if (i < 0 || i >= static_cast<int>(results.size())) {
        return 0;
    }
    return results[i].item_id;
}

} // namespace kestrum::geom
