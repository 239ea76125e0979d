#pragma once

// Casts of shared items to the classes that need them. The casts to edge, loop and face are
// upgrade-aware: a curve or an edge is first raised to the requested topology level.

#include <memory>

#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::taxonomy {

class edge;
class loop;
class face;

// The item cast down to T, or an empty pointer when it is not a T.
template <typename T>
std::shared_ptr<T> dcast(const std::shared_ptr<item>& i) {
    return std::dynamic_pointer_cast<T>(i);
}

// A new edge over a circle, ellipse, line or B-spline curve; an edge itself; else empty.
template <>
std::shared_ptr<edge> dcast<edge>(const std::shared_ptr<item>& i);
// A new loop around a curve or an edge; a loop itself; else empty.
template <>
std::shared_ptr<loop> dcast<loop>(const std::shared_ptr<item>& i);
// A new face around whatever dcast<loop> gives; a face itself; else empty.
template <>
std::shared_ptr<face> dcast<face>(const std::shared_ptr<item>& i);

// The item cast down to T; an empty item or one of another class throws std::runtime_error
// "Unexpected topology". Available for T = style and T = geom_item.
template <typename T>
std::shared_ptr<T> cast(const std::shared_ptr<item>& i);

class style;
extern template std::shared_ptr<style> cast<style>(const std::shared_ptr<item>&);
extern template std::shared_ptr<geom_item> cast<geom_item>(const std::shared_ptr<item>&);

} // namespace kestrum::geom::taxonomy
