#pragma once

// The test that an item is bounded by straight pieces only, shared by the loft operations.

#include <memory>

#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::impl {

// True for nothing at all, a line, an edge on a line or between two points without basis, a
// loop of at least one such edge, and a face without surface or on a plane with at least one
// such loop.
bool polygonal(const std::shared_ptr<taxonomy::item>& item);

} // namespace kestrum::geom::impl
