#pragma once

// Whether the instances filed in each type list during one read arrived in ascending name order,
// as they almost always do. Only the lists that did not are sorted afterwards, which spares
// reading the name of every filed instance once more through its handle.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kestrum/schema.h"

namespace kestrum::impl {

class type_list_order {
public:
    // Knows no declaration: every list may be out of order.
    type_list_order() = default;
    explicit type_list_order(std::size_t declaration_count)
        : last_(declaration_count, 0), unordered_(declaration_count) {}

    // Notes that an instance named `name` was appended to the type list of `decl`.
    void filed(const declaration* decl, std::uint32_t name) {
        const auto index = static_cast<std::size_t>(decl->schema_index());
        if (index < last_.size()) {
            unordered_[index] = unordered_[index] || name < last_[index];
            last_[index] = name;
        }
    }

    // False only when every instance appended to the list of `decl` came after one with a name
    // no larger; taking instances out of the list keeps it so.
    bool may_be_unordered(const declaration* decl) const {
        const auto index = static_cast<std::size_t>(decl->schema_index());
        return index >= last_.size() || unordered_[index];
    }

private:
    std::vector<std::uint32_t> last_;
    std::vector<bool> unordered_;
};

} // namespace kestrum::impl
