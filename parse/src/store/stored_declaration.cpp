/*
 * Turns a declaration record into the schema's declaration, checking length, index and kind in
 * that order, so each check can rely on the one before.
 */
#include "store/stored_declaration.h"

#include "kestrum/schema.h"
#include "store/little_endian.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace kestrum::impl {

const declaration& stored_declaration(std::string_view record, std::uint64_t number, bool is_entity,
                                      const schema_definition& schema) {
    const auto invalid = [&] {
        return std::runtime_error("Invalid declaration record of instance #" + std::to_string(number));
    };
    if (record.size() < sizeof(std::uint64_t)) {
        throw invalid();
    }
    const auto index = read_little_endian<std::uint64_t>(record.data());
    const std::vector<const declaration*>& declarations = schema.declarations();
    // The bounds test comes first, since the second test indexes the list. The declaration found
    // must also report this same index as its own.
    if (index >= declarations.size() || declarations[index]->schema_index() != static_cast<int>(index)) {
        throw invalid();
    }
    const declaration* decl = declarations[index];
    if ((decl->as_entity() != nullptr) != is_entity) {
        throw std::runtime_error("Incorrect reference");
    }
    return *decl;
}

} // namespace kestrum::impl
