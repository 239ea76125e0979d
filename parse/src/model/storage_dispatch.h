#pragma once

// Runs an operation of the file model on whichever storage is active: `none` when the file has no
// storage, `in_memory` with the in-memory storage.

#include <stdexcept>
#include <type_traits>
#include <variant>

#include "kestrum/file.h"
#include "kestrum/storage.h"

namespace kestrum::impl {

[[noreturn]] inline void throw_storage_not_initialized() { throw std::runtime_error("Storage not initialized"); }

template <class None, class InMemory>
decltype(auto) dispatch_storage(file& f, None&& none, InMemory&& in_memory) {
    return std::visit(
        [&](auto& store) -> decltype(auto) {
            using storage_type = std::decay_t<decltype(store)>;
            if constexpr (std::is_same_v<storage_type, std::monostate>) {
                return none();
            } else {
                static_assert(std::is_same_v<storage_type, in_memory_file_storage>);
                return in_memory(store);
            }
        },
        f.storage);
}

// The same where a file without storage is an error.
template <class InMemory>
decltype(auto) dispatch_storage(file& f, InMemory&& in_memory) {
    return dispatch_storage(
        f, []() -> decltype(in_memory(std::declval<in_memory_file_storage&>())) { throw_storage_not_initialized(); },
        std::forward<InMemory>(in_memory));
}

} // namespace kestrum::impl
