#pragma once

#include "kestrum/settings.h"

#include <string>

namespace kestrum::geom {

// The geometry payload of a representation, shared by every element whose product uses it.
// Payloads are immutable once built; every later decision (units, welding, defaults) reads the
// settings copied here.
class representation {
public:
    representation(const geom::settings& s, const std::string& entity, const std::string& id);
    virtual ~representation();

    geom::settings settings;
    // The product's entity type name; it selects the default surface style.
    std::string entity;
    // The geometry id under which the converter caches the representation's shapes.
    std::string id;
};

} // namespace kestrum::geom
