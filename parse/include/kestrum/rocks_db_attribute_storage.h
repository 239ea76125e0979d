#pragma once

// Single attribute values of a model kept in a key-value store, read and written as records
// without going through an instance. The storage is the model's impl::rocks_db_file_storage,
// handed over untyped; the instance is named by its declaration and store number (its id). A write
// is one edit of the store, so a store opened read-only refuses it with kestrum::exception. The
// instance's read views read the record itself, so the next conversion gives the value written.

#include <cstddef>

namespace kestrum {

class declaration;

struct rocks_db_attribute_storage {
    // Stores `value` as attribute `index` of the instance, replacing whatever record was there.
    template <typename T>
    void set(void* storage, const declaration* decl, unsigned long number, unsigned long index, const T& value) const;
    // Whether the attribute's record holds a value of kind T; for kestrum::blank also whether
    // there is no record at all.
    template <typename T>
    bool has(void* storage, const declaration* decl, unsigned long number, unsigned long index) const;
};

} // namespace kestrum
