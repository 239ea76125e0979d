/*
 * Picks the number and the key text by which an instance's records are found in the store.
 */
#include "store/instance_keys.h"

#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/express.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/schema.h"

namespace kestrum::impl {

std::uint32_t store_number(const express::base& instance) {
    const std::uint32_t id = instance.id();
    return id != 0 ? id : instance.identity();
}

std::string attribute_key(const declaration& decl, unsigned long long number, unsigned long long index) {
    // Schemas are compared by address. `number` goes unused here, so header entities of one name
    // share their keys.
    if (decl.owner_schema() == &Header_section_schema::get_schema()) {
        return rocksdb_key::header_attribute(decl.name(), index);
    }
    return rocksdb_key::attribute(decl.as_entity() != nullptr, number, index);
}

} // namespace kestrum::impl
