#include "kestrum/triangulation.h"

namespace kestrum::geom {

triangulation::triangulation(const geom::settings& s, const std::string& entity_name, const std::string& geometry_id)
    : representation(s, entity_name, geometry_id) {}

triangulation* triangulation::empty(const geom::settings& s) { return new triangulation(s, "", ""); }

} // namespace kestrum::geom
