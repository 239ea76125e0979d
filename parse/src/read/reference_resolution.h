#pragma once

// Replacing the unresolved references that a full read leaves in the records' rows by handles.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/storage.h"

namespace kestrum::impl {

// Resolves the references of one record; one to a name in `skipped` (sorted) leaves silently, one
// to a name no instance has is reported on `log` and leaves as well.
void resolve_references(const in_memory_file_storage::id_map& by_id, instance_data& instance,
                        const std::vector<unsigned>& skipped, logger& log);
// The same for the row of the instance named `id` before the row is given to its record.
void resolve_references(const in_memory_file_storage::id_map& by_id, variant_array& row, std::uint32_t id,
                        const std::vector<unsigned>& skipped, logger& log);

// Resolves the references of every record filed by name, then of every typed value, on this thread.
void resolve_references_in_order(in_memory_file_storage& storage, const std::vector<unsigned>& skipped);

// The same on `parts` threads, this one included: each record's references are resolved apart from
// all others, so the records are split between the threads in the order one thread would take them,
// and the messages come out in that order. `text_bytes`, the size of the text read, tells whether
// the threads keep heap room ahead.
void resolve_references_in_parts(in_memory_file_storage& storage, const std::vector<unsigned>& skipped,
                                 unsigned parts, std::size_t text_bytes);

} // namespace kestrum::impl
