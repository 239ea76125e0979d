// Single attribute records of a store moved between the store and the one-slot row that an edit
// builds for the attribute it changes. Nothing decoded here outlives the call that asked for it.

#include "base/invalid_data.h"
#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/library_call.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/schema.h"
#include "store/instance_keys.h"
#include "store/pending_writes.h"
#include "store/stored_kinds.h"
#include "store/value_codec.h"
#include "values/variant_array_impl.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <utility>

namespace kestrum::impl {

namespace {

// The number the record's attribute keys carry.
std::uint32_t number_of(const instance_data& record) {
    // An id of 0 counts as unset, and identity() then takes its place; read_slot and store_slot
    // both come through here, so they build the same key for a record.
    return record.id() != 0 ? record.id() : record.identity();
}

} // namespace

void rocks_db_file_storage::read_slot(const instance_data& record, std::size_t i, variant_array& cell) {
    const std::optional<std::string> value = read(attribute_key(*record.declaration(), number_of(record), i));
    // A missing key is no error: the cell keeps what it held before the call.
    if (!value) {
        return;
    }
    // Must come before the first byte is taken as the kind below.
    if (value->empty()) {
        throw_invalid_data();
    }
    // The first byte gives the kind as an offset from 'A': 'C' gives 2, while '@' wraps to 255
    // instead of going negative.
    const bool known = with_kind(static_cast<unsigned char>((*value)[0] - 'A'), [&]<typename T>(std::type_identity<T>) {
        T decoded{};
        if (!deserialize(this, *value, decoded)) {
            throw_invalid_data();
        }
        // The cell has one slot, so i picks only the key, never the position here.
        cell.set(0, std::move(decoded));
    });
    if (!known) {
        throw_invalid_data();
    }
}

void rocks_db_file_storage::store_slot(const instance_data& record, const variant_array& cell, std::size_t i) {
    std::string bytes;
    const bool known = with_kind(cell.index(0), [&]<typename T>(std::type_identity<T>) {
        serialize(bytes, cell.get<T>(0));
    });
    // Thrown before the edit starts, so pending_ gains nothing from a value of unknown kind.
    if (!known) {
        throw exception("The value of attribute " + std::to_string(i) + " cannot be stored");
    }
    edit([&] { pending_->put(attribute_key(*record.declaration(), number_of(record), i), std::move(bytes)); });
}

void rocks_db_file_storage::write_attribute(const declaration& decl, std::uint64_t number, std::uint64_t index,
                                            std::string bytes) {
    // Declared first, so it is released only after the edit has ended, also when that throws.
    const held_cancellation held;
    edit([&] { pending_->put(attribute_key(decl, number, index), std::move(bytes)); });
}

std::optional<std::string> rocks_db_file_storage::read_attribute(const declaration& decl, std::uint64_t number,
                                                                 std::uint64_t index) const {
    const held_cancellation held;
    // Hands back the bytes undecoded; unlike read_slot, an empty value is returned, not rejected.
    return read(attribute_key(decl, number, index));
}

} // namespace kestrum::impl
