#pragma once

// Small readers of IFC attribute values shared by the stand-in mapping's parts.

#include "kestrum/express.h"
#include "kestrum/schema.h"

#include <Eigen/Core>

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::geom::standin {

// The entity's exact schema name, as the messages spell it.
inline const std::string& entity_name(const express::base& instance) { return instance.declaration()->name(); }

// Whether the instance is exactly of that entity (subtypes are other entities here: a hollow
// rectangle is no rectangle).
inline bool is_exactly(const express::base& instance, const char* name) { return entity_name(instance) == name; }

[[noreturn]] inline void unsupported(const express::base& instance) {
    throw std::runtime_error("Unsupported " + entity_name(instance));
}

inline bool is_null(const express::entity& e, const char* attribute) { return e.get(attribute).isNull(); }

// An optional entity attribute; an empty handle when it is null.
inline express::base optional_instance(const express::entity& e, const char* attribute) {
    return e.get_value<express::base>(attribute, express::base());
}

// Two or three coordinates of a point, direction or list row, the missing ones 0.
inline Eigen::Vector3d vector3(const std::vector<double>& values) {
    if (values.size() < 2 || values.size() > 3) {
        throw std::runtime_error("A coordinate list has " + std::to_string(values.size()) + " values");
    }
    return {values[0], values[1], values.size() == 3 ? values[2] : 0.0};
}

// The point in metres: its coordinates times the size of the file's length unit.
inline Eigen::Vector3d point(const express::entity& cartesian_point, double length_unit) {
    if (!is_exactly(cartesian_point, "IfcCartesianPoint")) {
        unsupported(cartesian_point);
    }
    return vector3(cartesian_point.get_value<std::vector<double>>("Coordinates")) * length_unit;
}

inline Eigen::Vector3d direction(const express::entity& d) {
    if (!is_exactly(d, "IfcDirection")) {
        unsupported(d);
    }
    return vector3(d.get_value<std::vector<double>>("DirectionRatios"));
}

} // namespace kestrum::geom::standin
