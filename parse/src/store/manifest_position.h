#pragma once

// How far a store's record of its files has come. A writer records every flush, compaction and
// reopening in its manifest before it deletes what they replaced, so a reader that opened the
// store while this stayed put saw every table and log its view needs.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrum::impl {

// The manifest that CURRENT names and its size: a manifest only grows, until a new one replaces it.
struct manifest_position {
    std::string manifest;
    std::uintmax_t size = 0;

    bool operator==(const manifest_position&) const = default;
};

// Where the manifest of the store in `directory` stands now; nothing when it cannot be told.
std::optional<manifest_position> manifest_position_of(const std::string& directory);

} // namespace kestrum::impl
