#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/value_types.h"

namespace kestrum {

// Where a reference that is not resolved yet must be stored: the attribute `attribute_index` of
// the instance named `instance_name`.
struct mutable_attribute_value {
    std::uint32_t instance_name;
    std::uint8_t attribute_index;
};

// One element of a reference value: a reference token not resolved yet, or the handle of an
// instance the reader has already made (a typed value written inside a list).
using reference_element = std::variant<instance_reference, express::base>;

// A single reference, a list of them or a list of lists of them.
using pending_reference_value =
    std::variant<reference_element, std::vector<reference_element>, std::vector<std::vector<reference_element>>>;

// A reference value the reader met, with the attribute it belongs to, left for the caller to resolve.
using pending_reference = std::pair<mutable_attribute_value, pending_reference_value>;

} // namespace kestrum
