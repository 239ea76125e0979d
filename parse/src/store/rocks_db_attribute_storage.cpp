/*
 * Writes and tests single attribute values of instances kept in a RocksDB store. A value is
 * serialized to bytes and handed to the file storage as one record, and a test of its type
 * compares the first byte of that record with the type's tag. Both templates are defined here, so
 * they are instantiated at the end for each supported type.
 */
#include "kestrum/rocks_db_attribute_storage.h"

#include "kestrum/library_call.h"
#include "kestrum/rocks_db_file_storage.h"
#include "store/instance_keys.h"
#include "store/stored_kinds.h"
#include "store/value_codec.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

namespace kestrum {

// The storage pointer must come from a rocks_db_file_storage, as the cast from void* checks
// nothing, and decl must not be null because it is dereferenced.
template <typename T>
void rocks_db_attribute_storage::set(void* storage, const declaration* decl, unsigned long number,
                                     unsigned long index, const T& value) const {
    // A write is one edit of the store, a call of its own.
    const impl::library_call call;
    std::string bytes;
    impl::serialize(bytes, value);
    static_cast<impl::rocks_db_file_storage*>(storage)->write_attribute(*decl, number, index, std::move(bytes));
}

// Tells whether the stored value is of type T without decoding it: only the tag byte is looked at,
// so nothing is converted between types.
template <typename T>
bool rocks_db_attribute_storage::has(void* storage, const declaration* decl, unsigned long number,
                                     unsigned long index) const {
    // A look at one record holds cancellation off, as reading a value does.
    const impl::held_cancellation held;
    const std::optional<std::string> value =
        static_cast<impl::rocks_db_file_storage*>(storage)->read_attribute(*decl, number, index);
    // No record counts as a blank: has<blank> is then true and has<double>, like every other type,
    // false.
    if (!value) {
        return std::is_same_v<T, blank>;
    }
    // The emptiness test guards the access to the first byte; a record without bytes matches no
    // type, not even blank.
    return !value->empty() && (*value)[0] == impl::tag_of<T>();
}

// The last line has no semicolon, so each use below supplies its own.
#define KESTRUM_ATTRIBUTE_STORAGE(T)                                                                                  \
    template void rocks_db_attribute_storage::set<T>(void*, const declaration*, unsigned long, unsigned long,         \
                                                     const T&) const;                                                \
    template bool rocks_db_attribute_storage::has<T>(void*, const declaration*, unsigned long, unsigned long) const

// A type missing from this list compiles in a caller that sees only the declarations but fails to
// link. A new one also needs a serialize and a tag_of that accept it.
KESTRUM_ATTRIBUTE_STORAGE(blank);
KESTRUM_ATTRIBUTE_STORAGE(derived);
KESTRUM_ATTRIBUTE_STORAGE(long long);
KESTRUM_ATTRIBUTE_STORAGE(bool);
KESTRUM_ATTRIBUTE_STORAGE(boost::logic::tribool);
KESTRUM_ATTRIBUTE_STORAGE(double);
KESTRUM_ATTRIBUTE_STORAGE(std::string);
KESTRUM_ATTRIBUTE_STORAGE(boost::dynamic_bitset<>);
KESTRUM_ATTRIBUTE_STORAGE(enumeration_reference);
KESTRUM_ATTRIBUTE_STORAGE(express::base);
KESTRUM_ATTRIBUTE_STORAGE(empty_aggregate);
KESTRUM_ATTRIBUTE_STORAGE(std::vector<long long>);
KESTRUM_ATTRIBUTE_STORAGE(std::vector<double>);
KESTRUM_ATTRIBUTE_STORAGE(std::vector<std::string>);
KESTRUM_ATTRIBUTE_STORAGE(std::vector<boost::dynamic_bitset<>>);
KESTRUM_ATTRIBUTE_STORAGE(std::vector<express::base>);
KESTRUM_ATTRIBUTE_STORAGE(empty_aggregate_of_aggregate);
KESTRUM_ATTRIBUTE_STORAGE(std::vector<std::vector<long long>>);
KESTRUM_ATTRIBUTE_STORAGE(std::vector<std::vector<double>>);
KESTRUM_ATTRIBUTE_STORAGE(std::vector<std::vector<express::base>>);

#undef KESTRUM_ATTRIBUTE_STORAGE

} // namespace kestrum
