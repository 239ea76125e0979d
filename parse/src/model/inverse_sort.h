#pragma once

#include <vector>

#include "kestrum/inverse_index.h"

namespace kestrum::impl {

// Sorts inverse records into the order of inverse_index::record_less, on up to `threads` threads.
// The records come back in a vector of exactly their number. With several threads the records are
// first dealt out by ranges of the referenced id, in their order, and each range is then sorted on
// its own; the order is total, so the result is the same whatever the number of threads.
void sort_inverse_records(std::vector<inverse_record>& records, unsigned threads);

} // namespace kestrum::impl
