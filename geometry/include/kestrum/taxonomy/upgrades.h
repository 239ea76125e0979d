#pragma once

// Topology upgrades: a kernel that cannot convert an item asks for it one level up (a curve as an
// edge, loop or face; an edge as a loop; a loop as a face or as an alignment function). Each
// upgrade builds new containers around the parts it is given and shares those parts; it answers
// empty when the item is of no class it handles (an empty pointer included) and never changes its
// input, except that a loop keeps the function item built from it.

#include <memory>
#include <optional>

#include "kestrum/taxonomy/item.h"

namespace kestrum::geom::taxonomy {

class edge;
class loop;
class face;
class function_item;

// A circle, ellipse, line or B-spline curve as the basis of a new edge with the curve's instance;
// circles and ellipses are trimmed to the full turn (parameters 0 and 2 pi).
std::optional<std::shared_ptr<edge>> curve_to_edge_upgrade_impl(std::shared_ptr<item> i);
// The same four curves as a new loop of one new edge; neither carries the curve's instance.
std::optional<std::shared_ptr<loop>> curve_to_loop_upgrade_impl(std::shared_ptr<item> i);
// The same four curves as a new face around the loop of curve_to_loop_upgrade_impl.
std::optional<std::shared_ptr<face>> curve_to_face_upgrade_impl(std::shared_ptr<item> i);
// An edge, or one of the four curves made an edge by dcast<edge>, as a new loop around it.
std::optional<std::shared_ptr<loop>> edge_to_loop_upgrade_impl(std::shared_ptr<item> i);
// Whatever dcast<loop> gives, as a new face around an exterior copy of the loop: the face takes
// the loop's instance, style and placement, the copy keeps no placement.
std::optional<std::shared_ptr<face>> loop_to_face_upgrade_impl(std::shared_ptr<item> i);
// Whatever dcast<loop> gives, as a piecewise_function of one span per edge, in edge order, each
// running from the edge's start trim towards its end trim. Arcs of circles become circular spans,
// every other edge trimmed by two points a straight span (edges over other curves with the warning
// UNS020); an edge that fits neither logs the error UNS021 and the result is empty. The result is
// kept in the loop and returned again by later calls; a failure leaves the loop unchanged.
std::optional<std::shared_ptr<function_item>> loop_to_function_item_upgrade_impl(std::shared_ptr<item> i);

} // namespace kestrum::geom::taxonomy
