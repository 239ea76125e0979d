// Making a model ready to be read from several threads at once.

#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "model/storage_dispatch.h"

namespace kestrum {

void file::prepare_for_concurrent_reading() {
    impl::dispatch_storage(
        *this, [] {},
        [](impl::in_memory_file_storage& memory) {
            // A lazily indexed model parses an instance on first access and the inverse index
            // sorts on its first query; both are done here, before any reader starts, rather than
            // by readers that wait for one another.
            if (memory.lazily_indexed) {
                for (const auto& [id, record] : memory.by_id) {
                    record->ensure_loaded();
                }
            }
            memory.inverses.sort();
        },
        [](impl::rocks_db_file_storage&) {});
}

} // namespace kestrum
