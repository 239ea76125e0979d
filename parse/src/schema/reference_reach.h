#pragma once

// What the schema lets an attribute hold, asked where a stored value cannot be read: an attribute
// whose declared type reaches no entity holds no reference, so nothing that follows references
// needs its value.

#include <cstddef>

namespace kestrum {
class declaration;
}

namespace kestrum::impl {

// Whether attribute `i` of an instance of `decl` (an entity, or the one value of a defined type)
// can hold a reference to an entity instance: its declared type, followed through defined types,
// aggregates and the members of SELECT types, reaches an entity. A typed value it may hold is
// followed like any other defined type.
bool may_refer_to_an_entity(const declaration& decl, std::size_t i);

} // namespace kestrum::impl
