// Making a model ready to be read from several threads at once.

#include "kestrum/file.h"
#include "kestrum/library_call.h"
#include "kestrum/storage.h"
#include "model/loading_up_front.h"
#include "model/storage_dispatch.h"

namespace kestrum {

void file::prepare_for_concurrent_reading() {
    const impl::library_call call;
    impl::dispatch_storage(
        *this, [] {},
        [](impl::in_memory_file_storage& memory) {
            // A lazily indexed model parses an instance on first access and the inverse index
            // sorts on its first query; both are done here, before any reader starts, rather than
            // by readers that wait for one another. What the loads say is written as readers come
            // to the instances, as one reader would meet them: the log does not depend on how many
            // threads read. An instance that cannot be loaded stays so, and fails its readers.
            if (memory.lazily_indexed) {
                impl::load_every_instance(memory);
            }
            memory.inverses.sort();
        },
        [](impl::rocks_db_file_storage&) {});
}

} // namespace kestrum
