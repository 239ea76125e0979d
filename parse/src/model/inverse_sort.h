#pragma once

#include <vector>

#include "kestrum/inverse_index.h"

namespace kestrum::impl {

// Sorts inverse records into the order of inverse_index::record_less, in place and on up to
// `threads` threads. The records come back in a vector of exactly their number. With several
// threads a first pass on this thread exchanges the records into ranges of the referenced id, and
// the ranges are then sorted on all threads; the order is total, so the result is the same
// whatever the number of threads.
void sort_inverse_records(std::vector<inverse_record>& records, unsigned threads);

} // namespace kestrum::impl
