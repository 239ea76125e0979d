#pragma once

// What a session has written of the instances numbered above every instance the store held when
// the session began to edit it. Nothing but the session can have put a record of such an instance
// in the store, so each of its declaration and attribute records that the session never wrote is
// known to be absent: reading it asks neither the edit in progress nor the database. Instances
// made in a session (an import makes nothing else) are read in this way while they are filled.
//
// A write is noted when the session makes it, and the note stays even when the edit it belongs to
// is abandoned or the record is erased later: a note only sends the read to the database.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace kestrum::impl {

class record_ledger {
public:
    // Begins to keep notes, above the largest entity id and typed-value number the store holds.
    void start(std::uint64_t largest_entity, std::uint64_t largest_typed_value);
    bool started() const noexcept { return started_; }

    // Notes that the session writes (stores or appends to) the record under `key`.
    void note_written(std::string_view key);
    // Whether the record under `key` is certainly absent from the store and from the edit.
    bool known_absent(std::string_view key) const;

private:
    // One bit per record of an instance: bit 0 its declaration record, bit k + 1 its attribute k.
    // Attributes from 63 on have no bit and are never known to be absent.
    using records = std::uint64_t;
    // Small pages: ids may lie far apart, and a page is kept for every one that is written.
    static constexpr std::size_t numbers_per_page = 16;
    using page = std::array<records, numbers_per_page>;

    struct family {
        std::uint64_t largest_stored = 0;
        std::unordered_map<std::uint64_t, std::unique_ptr<page>> pages;
    };

    struct place {
        bool entity;
        std::uint64_t number;
        records bit;
    };

    // Where the notes of the record under `key` are kept; nothing for a key that is not the
    // declaration or attribute record of an instance above its family's largest stored number.
    std::optional<place> locate(std::string_view key) const;
    const family& family_of(const place& at) const { return at.entity ? entities_ : typed_values_; }
    family& family_of(const place& at) { return at.entity ? entities_ : typed_values_; }

    bool started_ = false;
    family entities_;
    family typed_values_;
};

} // namespace kestrum::impl
