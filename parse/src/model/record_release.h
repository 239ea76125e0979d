#pragma once

#include <memory>
#include <vector>

#include "kestrum/storage.h"

namespace kestrum::impl {

// Destroys the records a model owns through its by-id map, which it empties, and its list of typed
// values, which it leaves holding empty pointers. A model read on several threads has its records
// in one arena per reading thread, and the buffers of their values in as many arenas of the
// general allocator: when the records hold rows (`with_rows`; those of a lazily indexed model
// mostly do not, and cost too little to share out), the records of each arena go on a thread of
// their own, as far as the reading threads allow, so that those threads seldom meet in one of the
// allocator's arenas. Otherwise they go
// on this thread, the map's in its order and then the typed values. The arena is closing on the
// calling thread.
void release_records(model_arena& arena, in_memory_file_storage::id_map& by_id,
                     std::vector<std::shared_ptr<instance_data>>& typed_values, bool with_rows) noexcept;

} // namespace kestrum::impl
