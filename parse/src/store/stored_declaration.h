#pragma once

// The declaration record of a stored instance: the 8-byte little-endian index of its declaration
// in the model's schema.

#include <cstdint>
#include <string_view>

namespace kestrum {
class declaration;
class schema_definition;
} // namespace kestrum

namespace kestrum::impl {

// The declaration that the record of instance `number` names. A record shorter than 8 bytes, or
// whose index names no declaration of `schema`, throws std::runtime_error "Invalid declaration
// record of instance #<number>"; an entity where a typed value is expected (`is_entity` false), or
// the other way round, throws std::runtime_error "Incorrect reference".
const declaration& stored_declaration(std::string_view record, std::uint64_t number, bool is_entity,
                                      const schema_definition& schema);

} // namespace kestrum::impl
