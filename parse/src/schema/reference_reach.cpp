#include "schema/reference_reach.h"

#include "kestrum/schema.h"

#include <unordered_set>
#include <vector>

namespace kestrum::impl {

namespace {

// Follows `start` through the schema without recursion; SELECT types and defined types may name
// each other in cycles, which the set of declarations seen ends.
bool reaches_an_entity(const parameter_type& start) {
    std::vector<const parameter_type*> types{&start};
    std::vector<const declaration*> declarations;
    std::unordered_set<const declaration*> seen;
    while (!types.empty() || !declarations.empty()) {
        if (!declarations.empty()) {
            const declaration* decl = declarations.back();
            declarations.pop_back();
            if (!seen.insert(decl).second) {
                continue;
            }
            if (decl->as_entity() != nullptr) {
                return true;
            }
            if (const type_declaration* defined = decl->as_type_declaration()) {
                types.push_back(defined->underlying_type());
            } else if (const select_type* select = decl->as_select_type()) {
                declarations.insert(declarations.end(), select->members().begin(), select->members().end());
            }
            continue;
        }
        const parameter_type* type = types.back();
        types.pop_back();
        if (const named_type* named = type->as_named_type()) {
            declarations.push_back(named->referenced_declaration());
        } else if (const aggregation_type* aggregate = type->as_aggregation_type()) {
            types.push_back(aggregate->element_type());
        }
    }
    return false;
}

} // namespace

bool may_refer_to_an_entity(const declaration& decl, std::size_t i) {
    if (const entity* ent = decl.as_entity()) {
        return reaches_an_entity(*ent->attribute_by_index(i)->type());
    }
    if (const type_declaration* defined = decl.as_type_declaration()) {
        return reaches_an_entity(*defined->underlying_type());
    }
    // No other declaration has instances with values; what cannot be told is taken to refer.
    return true;
}

} // namespace kestrum::impl
