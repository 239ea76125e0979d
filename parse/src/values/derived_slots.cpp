/*
 * Goes through the entity's derived flags by position and overwrites the flagged slots of the row,
 * leaving the others untouched.
 */
#include "values/derived_slots.h"

#include <vector>

#include "kestrum/schema.h"
#include "values/variant_array_impl.h"

namespace kestrum::impl {

void mark_derived_slots(variant_array& row, const entity& ent) {
    const std::vector<bool>& flags = ent.derived_flags();
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) {
            row.set(i, derived{});
        }
    }
}

} // namespace kestrum::impl
