/*
 * Gives value kinds their display names and maps schema types to value kinds. from_parameter_type
 * follows a declared type down to its kind; for a list it resolves the element type by recursion
 * and passes the result to make_aggregate, which adds one level of nesting. Types and nestings
 * without a kind of their own come out as none, so a caller has to expect that answer.
 */
#include "kestrum/argument_type.h"

#include <string>

#include "kestrum/exception.h"
#include "kestrum/schema.h"

namespace kestrum {

const char* argument_type_to_string(argument_type kind) {
    // Indexed by the numeric value of the kind, so the order must follow the enumeration: a name
    // inserted or moved here alone would mislabel other kinds.
    static const char* const names[] = {
        "NULL",
        "DERIVED",
        "INT",
        "BOOL",
        "LOGICAL",
        "DOUBLE",
        "STRING",
        "BINARY",
        "ENUMERATION",
        "ENTITY INSTANCE",
        "EMPTY AGGREGATE",
        "AGGREGATE OF INT",
        "AGGREGATE OF DOUBLE",
        "AGGREGATE OF STRING",
        "AGGREGATE OF BINARY",
        "AGGREGATE OF ENTITY INSTANCE",
        "AGGREGATE OF EMPTY AGGREGATE",
        "AGGREGATE OF AGGREGATE OF INT",
        "AGGREGATE OF AGGREGATE OF DOUBLE",
        "AGGREGATE OF AGGREGATE OF ENTITY INSTANCE",
        "UNKNOWN",
    };
    const int n = static_cast<int>(kind);
    // The table covers 0 to 20; a value cast from outside it, such as 21 or -1, throws instead of
    // reading past the end.
    if (n < 0 || n >= static_cast<int>(std::size(names))) {
        throw exception("No display name for value kind " + std::to_string(n));
    }
    return names[n];
}

// Among typed lists only those of integers, reals and instances have a second level. A list of
// booleans or a list of lists of strings gives none, and wrapping none again stays none.
argument_type make_aggregate(argument_type element_kind) {
    switch (element_kind) {
    case argument_type::integer:
        return argument_type::aggregate_of_integer;
    case argument_type::real:
        return argument_type::aggregate_of_real;
    case argument_type::string:
        return argument_type::aggregate_of_string;
    case argument_type::binary:
        return argument_type::aggregate_of_binary;
    case argument_type::entity_instance:
        return argument_type::aggregate_of_entity_instance;
    case argument_type::empty_aggregate:
        return argument_type::aggregate_of_empty_aggregate;
    case argument_type::aggregate_of_integer:
        return argument_type::aggregate_of_aggregate_of_integer;
    case argument_type::aggregate_of_real:
        return argument_type::aggregate_of_aggregate_of_real;
    case argument_type::aggregate_of_entity_instance:
        return argument_type::aggregate_of_aggregate_of_entity_instance;
    default:
        return argument_type::none;
    }
}

argument_type from_parameter_type(const parameter_type* type) {
    // Defined types are replaced by their underlying type until a kind is found.
    while (type) {
        if (const aggregation_type* aggregate = type->as_aggregation_type()) {
            // The element is resolved first: for a list of lists of REAL the kinds run real,
            // aggregate_of_real, aggregate_of_aggregate_of_real.
            return make_aggregate(from_parameter_type(aggregate->element_type()));
        }
        if (const named_type* named = type->as_named_type()) {
            const declaration* decl = named->referenced_declaration();
            // A select counts as a reference whatever it selects from, since its members are not
            // looked at.
            if (decl->as_entity() || decl->as_select_type()) {
                return argument_type::entity_instance;
            }
            if (decl->as_enumeration_type()) {
                return argument_type::enumeration;
            }
            if (const type_declaration* defined = decl->as_type_declaration()) {
                type = defined->underlying_type();
                // Goes round again because the underlying type may itself be a list, a simple type
                // or another defined type.
                continue;
            }
            return argument_type::none;
        }
        if (const simple_type* simple = type->as_simple_type()) {
            switch (simple->kind()) {
            case simple_kind::binary:
                return argument_type::binary;
            case simple_kind::boolean:
                return argument_type::boolean;
            case simple_kind::integer:
                return argument_type::integer;
            case simple_kind::logical:
                return argument_type::logical;
            case simple_kind::number:
            case simple_kind::real:
                return argument_type::real;
            case simple_kind::string:
                return argument_type::string;
            }
            if (static_cast<int>(simple->kind()) == 7) {
                throw exception("Invalid simple type encountered");
            }
            return argument_type::none;
        }
        return argument_type::none;
    }
    return argument_type::none;
}

} // namespace kestrum
