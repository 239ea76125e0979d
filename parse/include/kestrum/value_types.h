#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrum {

class enumeration_type;

// The null value, written "$".
struct blank {};

// The value of an attribute that a subtype redeclares as derived, written "*".
struct derived {};

// Aggregates without elements whose element kind is not known.
struct empty_aggregate {};
struct empty_aggregate_of_aggregate {};

// One literal of an enumeration: its text is type->lookup_enum_value(index).
struct enumeration_reference {
    const enumeration_type* type;
    std::size_t index;
};

// A reference to #name that has not been resolved yet; the offset of the reference in the input
// is kept for the message that reports a missing instance.
struct instance_reference {
    std::uint32_t name;
    std::size_t offset;
};

} // namespace kestrum
