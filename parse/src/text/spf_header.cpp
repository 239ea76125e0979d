/*
 * Keeps the three entities of a file's header section as instance records, hands out typed handles
 * on them, writes them as the opening of an SPF file and copies their values from another header.
 * The constructor creates an unset record for each entity; the accessors wrap the record currently
 * held, which the set_ methods can replace. Assigning goes attribute by attribute, choosing the
 * C++ type from the kind of value found in the source. With a RocksDB store behind the owner, that
 * copying runs as one edit.
 */
#include "kestrum/spf_header.h"

#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/argument_type.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/library_call.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "text/instance_text.h"

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace kestrum {

namespace {

// A header entity whose attributes are all unset. Its values live in a row of its own unless its
// file keeps them in a storage other than memory.
std::shared_ptr<instance_data> make_header_entity(kestrum::file* owner, const entity& type) {
    std::optional<variant_array> row;
    // The null test must come first, since owner->storage is read next. A header without an owner
    // has no file to keep its values, so it gets a row too.
    if (owner == nullptr || std::holds_alternative<impl::in_memory_file_storage>(owner->storage)) {
        row.emplace(type.attribute_count());
    }
    auto record = std::make_shared<instance_data>(owner, &type, 0, std::move(row));
    record->populate_derived_();
    return record;
}

// The typed local forces the conversion from attribute_value to T, so the target is set from a
// plain T and not from the wrapper.
template <typename T>
void copy_as(const attribute_value& value, express::base& target, std::size_t i) {
    const T converted = value;
    target.set_attribute_value(i, converted);
}

// Copies one attribute by the kind of the source value. References are never copied from one
// header to another, and neither are aggregates whose element kind is unknown.
void copy_attribute(const express::base& source, express::base& target, std::size_t i) {
    const attribute_value value = source.get_attribute_value(i);
    switch (value.type()) {
    case argument_type::derived:
        target.set_attribute_value(i, derived{});
        break;
    case argument_type::integer:
        copy_as<long long>(value, target, i);
        break;
    case argument_type::boolean:
        copy_as<bool>(value, target, i);
        break;
    case argument_type::logical:
        copy_as<boost::logic::tribool>(value, target, i);
        break;
    case argument_type::real:
        copy_as<double>(value, target, i);
        break;
    case argument_type::string:
        copy_as<std::string>(value, target, i);
        break;
    case argument_type::binary:
        copy_as<boost::dynamic_bitset<>>(value, target, i);
        break;
    case argument_type::enumeration:
        copy_as<enumeration_reference>(value, target, i);
        break;
    case argument_type::aggregate_of_integer:
        copy_as<std::vector<long long>>(value, target, i);
        break;
    case argument_type::aggregate_of_real:
        copy_as<std::vector<double>>(value, target, i);
        break;
    case argument_type::aggregate_of_string:
        copy_as<std::vector<std::string>>(value, target, i);
        break;
    case argument_type::aggregate_of_binary:
        copy_as<std::vector<boost::dynamic_bitset<>>>(value, target, i);
        break;
    case argument_type::aggregate_of_aggregate_of_integer:
        copy_as<std::vector<std::vector<long long>>>(value, target, i);
        break;
    case argument_type::aggregate_of_aggregate_of_real:
        copy_as<std::vector<std::vector<double>>>(value, target, i);
        break;
    // Nothing is written for these kinds, so the target attribute keeps whatever it held before;
    // the default branch instead overwrites the target with blank.
    case argument_type::entity_instance:
    case argument_type::empty_aggregate:
    case argument_type::aggregate_of_entity_instance:
    case argument_type::aggregate_of_empty_aggregate:
    case argument_type::aggregate_of_aggregate_of_entity_instance:
        break;
    default:
        target.set_attribute_value(i, blank{});
        break;
    }
}

void copy_entity(const std::shared_ptr<instance_data>& from, const std::shared_ptr<instance_data>& to) {
    const express::base source(from);
    express::base target(to);
    // The count comes from the source alone and one index serves both sides, so the two records
    // must be of the same entity type; assign pairs them accordingly.
    const std::size_t count = source.declaration()->as_entity()->attribute_count();
    for (std::size_t i = 0; i < count; ++i) {
        copy_attribute(source, target, i);
    }
}

} // namespace

// The owner may be null, but when given, its storage must already hold the alternative it will
// use, as make_header_entity looks at it here to decide where the values live. A null log falls
// back to the root logger.
spf_header::spf_header(kestrum::file* owner, kestrum::logger* log)
    : owner_(owner), logger_(log != nullptr ? log : &kestrum::logger::root()) {
    Header_section_schema::get_schema();
    file_description_ = make_header_entity(owner_, Header_section_schema::file_description::Class());
    file_name_ = make_header_entity(owner_, Header_section_schema::file_name::Class());
    file_schema_ = make_header_entity(owner_, Header_section_schema::file_schema::Class());
}

spf_header::~spf_header() = default;

Header_section_schema::file_description spf_header::file_description() {
    return Header_section_schema::file_description(express::base(file_description_));
}

// The const overload returns the same kind of handle on the same record, so a const header does
// not keep its attributes from being changed through it.
Header_section_schema::file_description spf_header::file_description() const {
    return Header_section_schema::file_description(express::base(file_description_));
}

Header_section_schema::file_name spf_header::file_name() {
    return Header_section_schema::file_name(express::base(file_name_));
}

Header_section_schema::file_name spf_header::file_name() const {
    return Header_section_schema::file_name(express::base(file_name_));
}

Header_section_schema::file_schema spf_header::file_schema() {
    return Header_section_schema::file_schema(express::base(file_schema_));
}

Header_section_schema::file_schema spf_header::file_schema() const {
    return Header_section_schema::file_schema(express::base(file_schema_));
}

// Swaps the record itself rather than copying values into it. The caller must supply one of the
// matching entity type, since assign later addresses its attributes by index.
void spf_header::set_file_description(const std::shared_ptr<instance_data>& record) { file_description_ = record; }

void spf_header::set_file_name(const std::shared_ptr<instance_data>& record) { file_name_ = record; }

void spf_header::set_file_schema(const std::shared_ptr<instance_data>& record) { file_schema_ = record; }

// The output ends with the data section just opened: the instances, the closing ENDSEC; and the
// end of the file are left to the caller.
std::ostream& spf_header::write(std::ostream& os) const {
    const impl::library_call call;
    os << "ISO-10303-21;\n";
    os << "HEADER;\n";
    // The exchange format fixes this order: description, name, schema.
    for (const auto* record : {&file_description_, &file_name_, &file_schema_}) {
        impl::write_instance(os, express::base(*record), true);
        os << ";\n";
    }
    os << "ENDSEC;\n";
    os << "DATA;\n";
    return os;
}

// Copies values and not pointers, so the two headers go on holding separate records, and this one
// keeps its owner and logger.
void spf_header::assign(const spf_header& other) {
    const impl::library_call call;
    if (&other == this) {
        return;
    }
    const auto copy = [&] {
        copy_entity(other.file_description_, file_description_);
        copy_entity(other.file_name_, file_name_);
        copy_entity(other.file_schema_, file_schema_);
    };
    // In a store the three entities change together or not at all, so no header is left mixed.
    auto* store = owner_ != nullptr ? std::get_if<impl::rocks_db_file_storage>(&owner_->storage) : nullptr;
    if (store != nullptr) {
        store->edit(copy);
    } else {
        copy();
    }
}

} // namespace kestrum
