/*
 * Remembers, one bit per record, what has been written for instances numbered above those given to
 * start, so that a read can be answered as absent without asking the database. Writes and queries
 * both go through locate, which turns a key into a family, a number and a bit. A key it can't
 * place is neither noted nor ever reported absent.
 */
#include "store/record_ledger.h"

namespace kestrum::impl {

namespace {

// The record keys of an instance (see rocksdb_key): "i|" or "t|", 16 lower-case hexadecimal
// digits and "|", then "_" for the declaration record or 16 digits for an attribute's.
constexpr std::size_t digits = 16;
constexpr std::size_t prefix_size = 2 + digits + 1;
constexpr std::size_t declaration_key_size = prefix_size + 1;
constexpr std::size_t attribute_key_size = prefix_size + digits;
constexpr std::uint64_t bits_per_instance = 64;

// The number written as exactly 16 lower-case digits, the only form keys hold; nothing otherwise.
std::optional<std::uint64_t> hex_number(std::string_view text) {
    std::uint64_t n = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return std::nullopt;
        }
        // Sixteen digits of four bits fill the 64 bits exactly, so the callers' 16-digit pieces
        // lose nothing.
        n = n << 4 | digit;
    }
    return n;
}

} // namespace

// Must come before the first write: until then locate places no key, so a write would go unnoted
// and its record could later pass for absent. Calling it again drops all notes.
void record_ledger::start(std::uint64_t largest_entity, std::uint64_t largest_typed_value) {
    entities_ = family{largest_entity, {}};
    typed_values_ = family{largest_typed_value, {}};
    started_ = true;
}

std::optional<record_ledger::place> record_ledger::locate(std::string_view key) const {
    // The length is tested first, which keeps key[1] and key[18] in range. A type-list key, "t|"
    // and 16 digits, has 18 characters and fails here.
    if (!started_ || key.size() < declaration_key_size || key[1] != '|' || key[prefix_size - 1] != '|') {
        return std::nullopt;
    }
    if (key[0] != 'i' && key[0] != 't') {
        return std::nullopt;
    }
    const bool entity = key[0] == 'i';
    const std::optional<std::uint64_t> number = hex_number(key.substr(2, digits));
    if (!number || *number <= (entity ? entities_ : typed_values_).largest_stored) {
        return std::nullopt;
    }
    if (key.size() == declaration_key_size && key.back() == '_') {
        return place{entity, *number, 1};
    }
    if (key.size() == attribute_key_size) {
        const std::optional<std::uint64_t> index = hex_number(key.substr(prefix_size));
        if (index && *index + 1 < bits_per_instance) {
            // Attribute 0 gets 1 << 1 = 2, attribute 62 the top bit; 63 would need a shift by 64,
            // which is undefined.
            return place{entity, *number, records{1} << (*index + 1)};
        }
    }
    return std::nullopt;
}

void record_ledger::note_written(std::string_view key) {
    const std::optional<place> at = locate(key);
    if (!at) {
        return;
    }
    // Number 35 falls in page 35 / 16 = 2, slot 35 % 16 = 3. Indexing the map adds an empty
    // pointer for a new page, filled just below.
    std::unique_ptr<page>& notes = family_of(*at).pages[at->number / numbers_per_page];
    if (!notes) {
        notes = std::make_unique<page>();
    }
    (*notes)[at->number % numbers_per_page] |= at->bit;
}

bool record_ledger::known_absent(std::string_view key) const {
    const std::optional<place> at = locate(key);
    if (!at) {
        return false;
    }
    const family& of = family_of(*at);
    const auto found = of.pages.find(at->number / numbers_per_page);
    // A page that was never made means that none of its 16 numbers was written.
    return found == of.pages.end() || ((*found->second)[at->number % numbers_per_page] & at->bit) == 0;
}

} // namespace kestrum::impl
