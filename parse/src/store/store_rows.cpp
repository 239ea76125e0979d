// The attribute row of a store record, decoded from its attribute records, and each slot written
// back as its record when an edit changes it.

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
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

[[noreturn]] void throw_invalid_data() { throw exception("Invalid data encountered"); }

std::size_t slot_count(const declaration& decl) {
    const entity* ent = decl.as_entity();
    return ent != nullptr ? ent->attribute_count() : 1;
}

// The number the record's attribute keys carry.
std::uint32_t number_of(const instance_data& record) {
    return record.id() != 0 ? record.id() : record.identity();
}

} // namespace

void rocks_db_file_storage::load_row(instance_data& record) {
    const declaration& decl = *record.declaration();
    const std::uint32_t number = number_of(record);
    variant_array row(slot_count(decl));
    for (std::size_t i = 0; i < row.size(); ++i) {
        const std::optional<std::string> value = read(attribute_key(decl, number, i));
        if (!value) {
            continue;
        }
        if (value->empty()) {
            throw_invalid_data();
        }
        const bool known = with_kind(static_cast<unsigned char>((*value)[0] - 'A'), [&]<typename T>(std::type_identity<T>) {
            T decoded{};
            if (!deserialize(this, *value, decoded)) {
                throw_invalid_data();
            }
            row.set(i, std::move(decoded));
        });
        if (!known) {
            throw_invalid_data();
        }
    }
    record.set_row(std::move(row));
}

void rocks_db_file_storage::store_slot(const express::base& instance, std::size_t i) {
    const instance_data& record = *instance.data();
    const variant_array& row = *record.row();
    std::string bytes;
    const bool known = with_kind(row.index(i), [&]<typename T>(std::type_identity<T>) {
        serialize(bytes, row.get<T>(i));
    });
    if (!known) {
        throw exception("The value of attribute " + std::to_string(i) + " cannot be stored");
    }
    pending_->put(attribute_key(*record.declaration(), number_of(record), i), std::move(bytes));
    touched_.push_back(instance);
}

void rocks_db_file_storage::write_attribute(const declaration& decl, std::uint64_t number, std::uint64_t index,
                                            std::string bytes) {
    edit([&] {
        pending_->put(attribute_key(decl, number, index), std::move(bytes));
        // A cached record of the instance reads its values anew.
        const bool is_entity = decl.as_entity() != nullptr;
        std::lock_guard lock(cache_mutex_);
        auto& cache = is_entity ? entity_cache_ : type_instance_cache_;
        if (const auto found = cache.find(static_cast<std::uint32_t>(number)); found != cache.end()) {
            found->second->drop_row();
        }
    });
}

std::optional<std::string> rocks_db_file_storage::read_attribute(const declaration& decl, std::uint64_t number,
                                                                 std::uint64_t index) const {
    return read(attribute_key(decl, number, index));
}

} // namespace kestrum::impl
