/*
 * Holds one instance's declaration, numbers and owning file, and the row of its values when it has
 * one. The file's address and a flag for a missing row share the word file_, and row_ is a living
 * object only while that flag is clear. A read first calls ensure_loaded, which may have a lazily
 * indexed model fill the row, and then returns a view of either the value store or the row.
 */
#include "kestrum/instance_data.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <variant>

#include "kestrum/file.h"
#include "kestrum/schema.h"
#include "values/derived_slots.h"
#include "values/record_identities.h"
#include "values/variant_array_impl.h"

namespace kestrum {

std::atomic<std::uint32_t> instance_data::counter_{0};

// While identities are deferred, the record starts with identity 0 and takes no number from the
// counter.
instance_data::instance_data(kestrum::file* file, const kestrum::declaration* declaration, std::uint32_t id,
                             std::optional<variant_array> row)
    : file_(reinterpret_cast<std::uintptr_t>(file) | (row ? 0 : no_row)),
      declaration_(declaration),
      identity_(impl::record_identities::deferred() ? 0 : counter_.fetch_add(1)),
      id_(id),
      text_offset_(0) {
    static_assert(alignof(kestrum::file) > no_row, "the row flag takes the lowest bit of a file's address");
    if (row) {
        new (&row_) variant_array(std::move(*row));
    }
}

instance_data::~instance_data() {
    // Since row_ is constructed by hand, it is also destroyed by hand, and only if it was
    // constructed.
    if (has_row()) {
        row_.~variant_array();
    }
}

void instance_data::set_row(variant_array row) noexcept {
    const std::uintptr_t word = file_.load(std::memory_order_relaxed);
    if ((word & no_row) != 0) {
        new (&row_) variant_array(std::move(row));
        // The flag is cleared after the row is built, with release order, so a thread that sees it
        // clear through an acquiring load also sees the finished row.
        file_.store(word & ~no_row, std::memory_order_release);
    } else {
        row_ = std::move(row);
    }
}

impl::rocks_db_file_storage* instance_data::value_store() const {
    kestrum::file* const owner = file();
    if (row() != nullptr || owner == nullptr) {
        return nullptr;
    }
    return std::get_if<impl::rocks_db_file_storage>(&owner->storage);
}

void instance_data::populate_derived_() {
    const entity* ent = declaration_ ? declaration_->as_entity() : nullptr;
    if (!ent) {
        return;
    }
    const std::vector<bool>& flags = ent->derived_flags();
    // Leaving before ensure_loaded spares a lazily indexed record a load when there is no slot to
    // mark.
    if (std::find(flags.begin(), flags.end(), true) == flags.end()) {
        return;
    }
    ensure_loaded();
    if (variant_array* loaded = row()) {
        impl::mark_derived_slots(*loaded, *ent);
    }
}

void instance_data::ensure_loaded() const {
    // Only a lazily indexed model files records without rows that later get one; a store's
    // records never get one.
    kestrum::file* const owner = file();
    if (row() != nullptr || owner == nullptr) {
        return;
    }
    auto* memory = std::get_if<impl::in_memory_file_storage>(&owner->storage);
    if (memory != nullptr && memory->lazily_indexed) {
        memory->materialize(const_cast<instance_data*>(this));
    }
}

attribute_value instance_data::get_attribute_value(std::size_t i) const {
    ensure_loaded();
    if (impl::rocks_db_file_storage* store = value_store()) {
        // The view itself refuses a position beyond the declaration's attributes when it is read.
        if (i > 255) {
            const entity* ent = declaration_->as_entity();
            impl::row::throw_out_of_range(i, ent != nullptr ? ent->attribute_count() : 1);
        }
        // The cast keeps the low byte, so without the check above position 256 would read
        // attribute 0. A record with id 0 is looked up by its identity.
        return attribute_value(static_cast<std::uint8_t>(i), declaration_, id_ != 0 ? id_ : identity_, store);
    }
    // The view keeps the position in one byte, as a row holds at most 255 slots.
    if (i > 255) {
        impl::row::throw_out_of_range(i, row() != nullptr ? row_.size() : 0);
    }
    return attribute_value(static_cast<std::uint8_t>(i), row());
}

template <typename T>
T* instance_data::get_storage_of_type() const {
    kestrum::file* const owner = file();
    // get_if returns null for a valueless variant as well as for another storage type, so this
    // case is told apart first.
    if (owner->storage.valueless_by_exception()) {
        throw std::bad_variant_access();
    }
    return std::get_if<T>(&owner->storage);
}

template impl::in_memory_file_storage* instance_data::get_storage_of_type<impl::in_memory_file_storage>() const;
template impl::rocks_db_file_storage* instance_data::get_storage_of_type<impl::rocks_db_file_storage>() const;

} // namespace kestrum
