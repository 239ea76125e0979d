#pragma once

// The upkeep around one write of an attribute through a handle: the position check, the GlobalId
// map for attribute 0 of IfcRoot instances and the inverse records of the references the old and
// the new value hold. express::base's setters store the value between before() and after().
// An instance of a key-value store holds no row: the edit reads the attribute's old value into a
// row of one slot of its own and writes the new value from there as the attribute's record, so an
// edit that fails changes nothing the session reads.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/variant_array.h"

namespace kestrum {
class entity;
class file;
class instance_data;
} // namespace kestrum

namespace kestrum::impl {

class in_memory_file_storage;
class rocks_db_file_storage;

class attribute_edit {
public:
    // Refuses a position outside the instance's attributes with std::out_of_range before anything
    // has changed. On a store the write is one edit of the store, which a store opened read-only
    // refuses here.
    attribute_edit(const express::base& instance, instance_data& record, std::size_t i);
    attribute_edit(const attribute_edit&) = delete;
    attribute_edit& operator=(const attribute_edit&) = delete;
    // An edit of a store that did not reach the end of after() writes nothing.
    ~attribute_edit();

    // The row the value is written into, at slot(): the instance's own row in memory, the edit's
    // one-slot row on a store.
    variant_array& row() { return *row_; }
    std::size_t slot() const noexcept { return slot_; }

    // Takes the old value's GlobalId entry and inverse records out. For a new list of instances
    // that differs little from the old list, only the records of the elements that go.
    void before(const std::vector<express::base>* new_list = nullptr);
    // Records the new value's references when `references`, and files its GlobalId (a NULL one
    // only when `file_null_global_id`). Typed values the slot no longer holds are released. On a
    // store the new value and all the upkeep are then written together.
    void after(bool references, bool file_null_global_id);

private:
    struct difference {
        std::vector<express::base> removed;
        std::vector<express::base> added;
    };

    // Reads the stored value the edit replaces into the edit's row; a damaged record leaves the
    // row NULL where the attribute can hold no reference.
    void read_replaced_value(rocks_db_file_storage& store, const instance_data& record);
    template <class Visitor>
    void walk_value(Visitor& visitor) const;
    std::optional<difference> compute_difference(const std::vector<express::base>& new_list) const;
    // The text of the value in the edit's row, or nothing for a value that is no text (a NULL
    // among them), which is logged as an error. Only that failure is passed over: one of the map
    // itself refuses the edit.
    std::optional<std::string> global_id_text() const;
    void remove_guid() const;
    void insert_guid() const;

    express::base instance_;
    // The row of an instance of a key-value store, holding only the attribute being written.
    std::optional<variant_array> scratch_;
    variant_array* row_;
    std::size_t i_;
    // Where row_ holds attribute i_.
    std::size_t slot_;
    kestrum::file* file_;
    // The storage that owns typed values and counts the slots holding them; null outside memory.
    in_memory_file_storage* memory_ = nullptr;
    // The store that keeps the values, with an edit open until after() ends it; null in memory.
    rocks_db_file_storage* store_ = nullptr;
    // Null for an instance whose references have no inverse records (outside a file, or a typed value).
    const kestrum::entity* entity_ = nullptr;
    bool guid_upkeep_ = false;
    std::optional<difference> difference_;
    std::vector<express::base> old_typed_values_;
};

} // namespace kestrum::impl
