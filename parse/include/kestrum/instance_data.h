#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>

#include "kestrum/attribute_value.h"
#include "kestrum/variant_array.h"

namespace kestrum {

class declaration;
class file;

namespace impl {
class record_identities;
class rocks_db_file_storage;
class text_offsets;
}

// The record of one instance. Records are owned through shared pointers by the storage of their
// file (or by whatever made them outside a file); everyone else holds an express::base.
class instance_data {
public:
    // Every record made in the process takes the next identity from here, whatever thread makes it.
    static std::atomic<std::uint32_t> counter_;

    // `row` is absent for an instance whose values are not held in memory.
    instance_data(kestrum::file* file, const kestrum::declaration* declaration, std::uint32_t id,
                  std::optional<variant_array> row = std::nullopt);
    instance_data(const instance_data&) = delete;
    instance_data& operator=(const instance_data&) = delete;
    ~instance_data();

    // The owning model; null for an instance outside any file.
    kestrum::file* file() const noexcept {
        return reinterpret_cast<kestrum::file*>(file_.load(std::memory_order_relaxed) & ~no_row);
    }
    // An entity, or a type_declaration for a typed value.
    const kestrum::declaration* declaration() const noexcept { return declaration_; }
    // Unique within the process until the counter wraps.
    std::uint32_t identity() const noexcept { return identity_; }
    // The instance name #id; 0 for instances of type declarations.
    std::uint32_t id() const noexcept { return id_; }

    // The attribute row, or null when the values are not held in memory.
    variant_array* row() noexcept { return has_row() ? std::addressof(row_) : nullptr; }
    const variant_array* row() const noexcept { return has_row() ? std::addressof(row_) : nullptr; }

    // Installs the attribute row parsed for a record that was filed without one. The row must be
    // complete: from then on other threads may read it without a lock.
    void set_row(variant_array row) noexcept;

    // The key-value store that keeps the record's values, or null when they are held in memory
    // (or the record belongs to no file). A stored record never holds a row: each value is read
    // from its attribute record when it is asked for.
    impl::rocks_db_file_storage* value_store() const;

    // Writes the derived marker into every position the entity flags as derived.
    void populate_derived_();

    // Gives the record its attribute row when its model reads rows only on first access (a lazily
    // indexed in-memory model); nothing for every other record.
    void ensure_loaded() const;

    // The read view of attribute i; an i beyond any row (above 255) throws std::out_of_range.
    attribute_value get_attribute_value(std::size_t i) const;

    // Writes the parenthesised attribute list as exchange-file text. With `upper`, strings are
    // encoded for a file and inline type names are upper case; without, strings are written raw.
    // Leaves the stream in the classic locale.
    std::ostream& to_string(std::ostream& os, bool upper) const;

    // The owning file's storage when it is of kind T, else null; a file whose storage was lost to
    // an exception throws std::bad_variant_access. The record must belong to a file.
    template <typename T>
    T* get_storage_of_type() const;

private:
    friend class impl::record_identities;
    friend class impl::text_offsets;

    // The owning file's address, its lowest bit set while the record holds no row (a file is
    // aligned to more than a byte, so the bit is free): a model holds millions of records, and a
    // flag of its own would make each a word larger. A lazily indexed model gives a record its row
    // while other threads may be reading the model, so the word is atomic: a reader that sees the
    // flag cleared also sees the row installed before it was cleared.
    static constexpr std::uintptr_t no_row = 1;
    bool has_row() const noexcept { return (file_.load(std::memory_order_acquire) & no_row) == 0; }
    std::atomic<std::uintptr_t> file_;
    const kestrum::declaration* declaration_;
    std::uint32_t identity_;
    std::uint32_t id_;
    // While the record holds no row, the word of the row tells where its attribute list begins in
    // the text of a lazily indexed model (0: nowhere), rather than a table of millions of offsets
    // beside the records.
    union {
        variant_array row_;
        std::uint64_t text_offset_;
    };
};

} // namespace kestrum
