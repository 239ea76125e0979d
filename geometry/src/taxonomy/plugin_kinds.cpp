/*
 * Lets a caller that holds only an item copy it as its concrete class: each override
 * copy-constructs its own type with new, and the caller takes over the raw pointer.
 */
#include "kestrum/taxonomy/plugin_kinds.h"

namespace kestrum::geom::taxonomy {

item* plane::clone_() const { return new plane(*this); }

item* cylinder::clone_() const { return new cylinder(*this); }

item* sphere::clone_() const { return new sphere(*this); }

item* torus::clone_() const { return new torus(*this); }

item* bspline_surface::clone_() const { return new bspline_surface(*this); }

item* revolve::clone_() const { return new revolve(*this); }

item* node::clone_() const { return new node(*this); }

} // namespace kestrum::geom::taxonomy
