#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "kestrum/inverse_index.h"

namespace kestrum::impl {

// Sorts inverse records into the order of inverse_index::record_less, in place and on up to
// `threads` threads. The records stay in their vector, and the room reserved beyond them goes back
// to the system. With several threads a first pass exchanges the records into ranges of the
// referenced id, and the ranges are then sorted on all threads; the order is total, so the result
// is the same whatever the number of threads.
void sort_inverse_records(std::vector<inverse_record>& records, unsigned threads);

// Removes the records that a test selects, the others keeping their order, on up to `threads`
// threads: each takes a stretch of the records with a test of its own from `make_test`, which may
// keep what it looked up from one record for the next. Returns the number removed.
std::size_t remove_inverse_records(std::vector<inverse_record>& records, unsigned threads,
                                   const std::function<std::function<bool(const inverse_record&)>()>& make_test);

} // namespace kestrum::impl
