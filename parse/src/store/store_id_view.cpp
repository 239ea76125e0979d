// Erasing an entity from a store through the file's by-id view.

#include "kestrum/library_call.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/rocksdb_key.h"
#include "store/identity_cache.h"
#include "store/pending_writes.h"

#include <limits>

namespace kestrum::impl {

std::size_t store_id_view::erase(unsigned long id) const {
    const held_cancellation held;
    return storage_->erase_entity_records(id) ? 1 : 0;
}

bool rocks_db_file_storage::erase_entity_records(std::uint64_t id) {
    // Every record of the entity lies between its prefix and the prefix with its "|" raised to "}".
    const std::string begin = rocksdb_key::instance(true, id);
    std::string past = begin;
    past.back() = '}';
    const bool erased = edit([&] {
        if (id > std::numeric_limits<std::uint32_t>::max() ||
            pending_->keys_with_prefix(database_in_use(), begin).empty()) {
            return false;
        }
        pending_->erase_range(begin, past);
        return true;
    });
    if (erased) {
        forget_type_lists();
        entity_cache_->take(static_cast<std::uint32_t>(id));
    }
    return erased;
}

} // namespace kestrum::impl
