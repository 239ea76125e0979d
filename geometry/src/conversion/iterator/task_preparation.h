#pragma once

// Turning the mapping's tasks into the iterator's records, mapping them, and merging those that
// share their geometry.

#include "kestrum/abstract_mapping.h"
#include "kestrum/geometry_conversion_result.h"

#include <cstddef>
#include <vector>

namespace kestrum {
class logger;
}

namespace kestrum::geom::impl {

// One unmapped record per task, in task order, keeping the task's index, representation and
// products.
std::vector<geometry_conversion_result> records_of(std::vector<geometry_conversion_task>& tasks);

// Maps the record's representation and, when that maps to an item, each of its products to its
// placement. Throws what the mapping throws, and "Unexpected topology" for a product that maps
// to no placed item.
void map_record(abstract_mapping& mapping, geometry_conversion_result& record);

// Once the record's output elements are made, frees what only making them needed: the native
// elements behind output of another form (their slots stay, empty, as with native output), and,
// when `mapped_here`, the item and placements that converting the record mapped. Called on the
// thread that converted the record, so that this memory goes back where it was taken, and so that a
// conversion holds the inputs of the records under way rather than of every record so far.
void release_inputs(geometry_conversion_result& record, bool mapped_here);

// Empties a record whose conversion failed part way, so that it yields no element, whatever it
// had made before the failure and whichever thread converted it, and frees its inputs as
// `release_inputs` does.
void discard_failed(geometry_conversion_result& record, bool mapped_here);

// Maps every record on the spot; a record whose representation maps to nothing is dropped.
void map_up_front(abstract_mapping& mapping, std::vector<geometry_conversion_result>& records);

// Merges records whose geometry is the very same item, so that it is converted once for all
// their products; logs how many records remain when that reduced them.
void merge_shared_items(std::vector<geometry_conversion_result>& records, kestrum::logger& logger);

// The products of all records: the placed ones of mapped records, else the listed ones.
std::size_t product_count(const std::vector<geometry_conversion_result>& records, bool mapped);

} // namespace kestrum::geom::impl
