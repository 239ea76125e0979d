/*
 * Holds what converted shapes have in common: triangulating with an identity placement, composing
 * a placement from either side, and applying it with scaled lengths. Shape and placement stay
 * apart until apply_transform() passes the one to the other.
 */
#include "kestrum/conversion_result.h"

#include "kestrum/settings.h"
#include "kestrum/taxonomy.h"
#include "kestrum/triangulation.h"

namespace kestrum::geom {

namespace {

// A null placement or one without components reads as the identity.
const Eigen::Matrix4d& matrix_of(const std::shared_ptr<taxonomy::matrix4>& m) {
    return m ? m->ccomponents() : taxonomy::eigen_defaults<Eigen::Matrix4d>();
}

} // namespace

conversion_result_shape::~conversion_result_shape() = default;

triangulation* conversion_result_shape::triangulate(const geom::settings& s, logger& log) const {
    static const std::shared_ptr<taxonomy::matrix4> identity = taxonomy::make<taxonomy::matrix4>();
    // The unique_ptr frees the triangulation if triangulate_into() throws; on success the caller
    // owns the returned pointer.
    std::unique_ptr<triangulation> result(triangulation::empty(s));
    triangulate_into(s, *identity, result.get(), -1, -1, log);
    return result.release();
}

// Multiplying on the right makes m act on the points before the placement already stored;
// prepend() makes it act after.
void conversion_result::append(std::shared_ptr<taxonomy::matrix4> m) {
    placement = taxonomy::make<taxonomy::matrix4>(matrix_of(placement) * matrix_of(m));
}

void conversion_result::prepend(std::shared_ptr<taxonomy::matrix4> m) {
    placement = taxonomy::make<taxonomy::matrix4>(matrix_of(m) * matrix_of(placement));
}

conversion_result_shape* conversion_result::apply_transform(double f) const {
    if (f == 1.0) {
        return shape->moved(placement);
    }
    auto scaled = placement ? std::make_shared<taxonomy::matrix4>(*placement) : taxonomy::make<taxonomy::matrix4>();
    // Rotation and translation rows are both scaled: with f = 1000 a shift of 2 becomes 2000 and a
    // unit axis gets length 1000.
    scaled->components().topRows<3>() *= f;
    return shape->moved(scaled);
}

geometry_exception::geometry_exception(const std::string& text) : std::runtime_error(text), message(text) {}

geometry_exception::~geometry_exception() = default;

too_many_faces_exception::~too_many_faces_exception() = default;

} // namespace kestrum::geom
