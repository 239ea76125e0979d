// The attribute row of a store record, decoded from its attribute records, and each slot written
// back as its record when an edit changes it.

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/schema.h"
#include "store/instance_keys.h"
#include "store/pending_writes.h"
#include "store/value_codec.h"
#include "values/variant_array_impl.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <tuple>
#include <utility>

namespace kestrum::impl {

namespace {

// The value type of each stored kind, at the position of its tag letter after "A".
using stored_kinds =
    std::tuple<blank, derived, long long, bool, boost::logic::tribool, double, std::string, boost::dynamic_bitset<>,
               enumeration_reference, express::base, empty_aggregate, std::vector<long long>, std::vector<double>,
               std::vector<std::string>, std::vector<boost::dynamic_bitset<>>, std::vector<express::base>,
               empty_aggregate_of_aggregate, std::vector<std::vector<long long>>, std::vector<std::vector<double>>,
               std::vector<std::vector<express::base>>>;

// Calls `f` with a std::type_identity of the value type of `kind`; false for no stored kind.
template <typename F>
bool with_kind(unsigned kind, F&& f) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((kind == I ? (f(std::type_identity<std::tuple_element_t<I, stored_kinds>>()), true) : false) || ...);
    }(std::make_index_sequence<std::tuple_size_v<stored_kinds>>());
}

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

} // namespace kestrum::impl
