#include <string>

#include "kestrum/file.h"
#include "kestrum/logger.h"

// Copies the model at `in` into a new store at `folder`, one edit per instance, and reopens it.
bool copy_into_store(const std::string& in, const std::string& folder, kestrum::logger& log) {
    {
        kestrum::file source(in, kestrum::filetype::guess, false, log);
        kestrum::file store(source.schema(), kestrum::filetype::rocksdb, folder, log);
        for (const auto& [id, instance] : source.id_view) {
            store.add_entity(instance);
        }
    } // the store is flushed and closed here
    const kestrum::file reopened(folder, kestrum::filetype::rocksdb, true, log); // read-only
    return reopened.status == 0;
}
