#pragma once

// How the store names an instance and its attribute records.

#include <cstdint>
#include <string>

namespace express {
class base;
}

namespace kestrum {
class declaration;
}

namespace kestrum::impl {

// The number an instance is keyed by: its id, or its identity when the id is 0.
std::uint32_t store_number(const express::base& instance);

// The key of attribute `index` of the instance with store number `number`: under "h|" and the
// declaration's name for the entities of the header section (one set per store, whatever their
// number), else under the instance prefix of the declaration's kind.
std::string attribute_key(const declaration& decl, unsigned long long number, unsigned long long index);

} // namespace kestrum::impl
