#pragma once

// The one-triangle faces of the polyhedral builders.

#include <memory>

#include "kestrum/taxonomy/topology.h"

namespace kestrum::geom::impl {

// Appends a face bounded by the closed loop a, b, c, a to the shell, sharing the point objects
// with the neighbouring triangles; degenerate triangles (zero area) add nothing.
void triangle(const std::shared_ptr<taxonomy::shell>& shell, const std::shared_ptr<taxonomy::point3>& a,
              const std::shared_ptr<taxonomy::point3>& b, const std::shared_ptr<taxonomy::point3>& c);

} // namespace kestrum::geom::impl
