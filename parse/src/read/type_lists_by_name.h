#pragma once

#include "kestrum/storage.h"

namespace kestrum::impl {

// Makes the type lists of a lazy open, or of a read on several threads, from the records filed by
// name, each at its full size and in ascending name order, as the storage keeps them. The reading
// keeps no handles for them: those would take as much memory as the lists, at the moment the model
// is largest. The names are shared out among up to `threads` threads, which count the instances of
// each type of `schema` in their share, and then put the handles of their share where the counts
// of the shares before theirs leave off.
void make_type_lists(in_memory_file_storage& storage, const schema_definition& schema, unsigned max_id,
                     unsigned threads);

} // namespace kestrum::impl
