#pragma once

// A file that names two instances alike is malformed, but it is read: the later instance takes the
// name. The replaced record then has no owner, and anything still pointing at it would hold an
// expired handle (a type list could no longer be sorted) or describe references that no longer
// exist. These helpers take the replaced record out of everything that was filed for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "kestrum/inverse_index.h"

namespace kestrum {

class instance_data;

namespace impl {

class in_memory_file_storage;

// Names filed more than once, each with the position in the reader's inverse records where the
// records of its surviving (last) instance begin.
using replaced_names = std::unordered_map<std::uint32_t, std::size_t>;

// Takes the record out of its type list (which may still be in file order) and out of the GlobalId
// map when the map refers to it.
void forget_replaced_record(in_memory_file_storage& storage, const std::shared_ptr<instance_data>& replaced);

// Drops the inverse records that replaced instances made: those of a replaced name that stand
// before the first record of its surviving instance. Works on records in arrival order.
void drop_inverse_records_of_replaced(std::vector<inverse_record>& records, const replaced_names& replaced);

} // namespace impl
} // namespace kestrum
