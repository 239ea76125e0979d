/*
 * Keeps the settings, entity name and id that derived representations such as serialization build
 * on.
 */
#include "kestrum/representation.h"

namespace kestrum::geom {

representation::representation(const geom::settings& s, const std::string& entity_name, const std::string& geometry_id)
    : settings(s), entity(entity_name), id(geometry_id) {}

representation::~representation() = default;

} // namespace kestrum::geom
