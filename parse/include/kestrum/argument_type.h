#pragma once

namespace kestrum {

class parameter_type;

// The kind of an attribute value. The numbers are also the slot tags of the attribute row and,
// offset by 'A', the record tags of the key-value store, so they must never be renumbered.
// 20 is a reference the reader has not resolved yet; 21 and 22 exist only inside rows until the
// references are resolved; 23 marks an emptied row slot and stands for "no kind".
enum class argument_type : int {
    null = 0,
    derived = 1,
    integer = 2,
    boolean = 3,
    logical = 4,
    real = 5,
    string = 6,
    binary = 7,
    enumeration = 8,
    entity_instance = 9,
    empty_aggregate = 10,
    aggregate_of_integer = 11,
    aggregate_of_real = 12,
    aggregate_of_string = 13,
    aggregate_of_binary = 14,
    aggregate_of_entity_instance = 15,
    aggregate_of_empty_aggregate = 16,
    aggregate_of_aggregate_of_integer = 17,
    aggregate_of_aggregate_of_real = 18,
    aggregate_of_aggregate_of_entity_instance = 19,
    unknown = 20,
    unresolved_reference_aggregate = 21,
    unresolved_reference_aggregate_of_aggregates = 22,
    none = 23,
};

// The display name of kinds 0 to 20 ("NULL" ... "UNKNOWN"); other numbers throw kestrum::exception.
const char* argument_type_to_string(argument_type kind);

// The kind of an aggregate whose elements have the given kind, or argument_type::none.
argument_type make_aggregate(argument_type element_kind);

// The kind in which values of a schema type are held, or argument_type::none.
argument_type from_parameter_type(const parameter_type* type);

} // namespace kestrum
