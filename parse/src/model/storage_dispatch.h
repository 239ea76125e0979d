#pragma once

// Runs an operation of the file model on whichever storage is active: `none` when the file has no
// storage, `in_memory` with the in-memory storage, `in_store` with a key-value store.

#include <stdexcept>
#include <type_traits>
#include <variant>

#include "kestrum/file.h"
#include "kestrum/storage.h"

namespace kestrum::impl {

[[noreturn]] inline void throw_storage_not_initialized() { throw std::runtime_error("Storage not initialized"); }

template <class None, class InMemory, class InStore>
decltype(auto) dispatch_storage(file& f, None&& none, InMemory&& in_memory, InStore&& in_store) {
    return std::visit(
        [&](auto& store) -> decltype(auto) {
            using storage_type = std::decay_t<decltype(store)>;
            if constexpr (std::is_same_v<storage_type, std::monostate>) {
                return none();
            } else if constexpr (std::is_same_v<storage_type, in_memory_file_storage>) {
                return in_memory(store);
            } else {
                static_assert(std::is_same_v<storage_type, rocks_db_file_storage>);
                return in_store(store);
            }
        },
        f.storage);
}

// The same where a file without storage is an error.
template <class InMemory, class InStore>
decltype(auto) dispatch_storage(file& f, InMemory&& in_memory, InStore&& in_store) {
    return dispatch_storage(
        f, []() -> decltype(in_memory(std::declval<in_memory_file_storage&>())) { throw_storage_not_initialized(); },
        std::forward<InMemory>(in_memory), std::forward<InStore>(in_store));
}

// Runs `change` as one edit of the file: on a store, all its writes go to disk together or not at
// all, and a store opened read-only refuses it before anything changes.
template <class Change>
decltype(auto) as_one_edit(file& f, Change&& change) {
    if (auto* store = std::get_if<rocks_db_file_storage>(&f.storage)) {
        return store->edit(std::forward<Change>(change));
    }
    return change();
}

} // namespace kestrum::impl
