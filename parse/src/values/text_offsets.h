#pragma once

// Where the attribute list of a record filed without its row begins in the text of its model, so
// that the row can be parsed from there on first use. The record keeps it until it gets its row.

#include <cstdint>

#include "kestrum/instance_data.h"

namespace kestrum::impl {

class text_offsets {
public:
    // 0 when the record holds its row or was filed from no text.
    static std::uint64_t of(const instance_data& record) noexcept {
        return record.row() == nullptr ? record.text_offset_ : 0;
    }
    // For a record without row.
    static void note(instance_data& record, std::uint64_t offset) noexcept { record.text_offset_ = offset; }
};

} // namespace kestrum::impl
