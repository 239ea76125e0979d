#pragma once

// The derived marker in the attribute positions an entity declares derived, which every row of
// one of its instances holds whatever the text gave there.

#include "kestrum/variant_array.h"

namespace kestrum {
class entity;
}

namespace kestrum::impl {

// Writes the derived marker into every position of `row` that `ent` flags as derived.
void mark_derived_slots(variant_array& row, const entity& ent);

} // namespace kestrum::impl
