/*
 * Reads and writes the values of the header records through typed methods, each value at a fixed
 * position. Getters go through text_at or texts_at to get_attribute_value, and setters through
 * set_at to set_attribute_value, so both work on the record behind the handle. Each initialize
 * sets the record's values in position order inside one library_call and returns the handle. A
 * position must agree between a getter and its setter, and the Class methods depend on the order
 * of the schema's declarations table.
 */
#include "kestrum/header_section_handles.h"

#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/attribute_value.h"
#include "kestrum/library_call.h"

namespace Header_section_schema {

namespace {

// The declarations table is empty until the schema is built, so it is built first.
const kestrum::declaration& declaration_at(int index) {
    get_schema();
    // The index is not checked here: callers pass 0 to 4, and these must follow the order of the
    // table.
    return *HEADER_SECTION_SCHEMA_types[index];
}

std::string text_at(const express::base& instance, std::size_t i) {
    // If the record is gone, get_attribute_value throws std::runtime_error before the conversion
    // to text is tried.
    std::string value = instance.get_attribute_value(i);
    return value;
}

std::vector<std::string> texts_at(const express::base& instance, std::size_t i) {
    std::vector<std::string> value = instance.get_attribute_value(i);
    return value;
}

// Setting one header value is too small a step to end in: it holds cancellation off, and acts on
// none. Setting all of a record's values at once (initialize) is a call's entry.
template <typename T>
void set_at(express::base& instance, std::size_t i, const T& value) {
    // Lives until the function returns, so the library_call that set_attribute_value opens runs
    // inside it.
    const kestrum::impl::held_cancellation held;
    // T must be one of the types instantiated in express.cpp, where the template is defined;
    // another type would not link.
    instance.set_attribute_value(i, value);
}

} // namespace

const kestrum::entity& file_description::Class() { return *declaration_at(0).as_entity(); }

std::vector<std::string> file_description::description() const { return texts_at(*this, 0); }
std::string file_description::implementation_level() const { return text_at(*this, 1); }

void file_description::setdescription(const std::vector<std::string>& value) { set_at(*this, 0, value); }
void file_description::setimplementation_level(const std::string& value) { set_at(*this, 1, value); }

// The parameters hide the getters of the same names, so description in the body is the argument
// and not the method.
file_description file_description::initialize(std::vector<std::string> description, std::string implementation_level) {
    // Stays open across both setters, so the entries they make through set_attribute_value nest in
    // this one.
    const kestrum::impl::library_call call;
    setdescription(description);
    setimplementation_level(implementation_level);
    // The result is another handle to the same record, so a value set through one is read through
    // the other.
    return *this;
}

const kestrum::entity& file_name::Class() { return *declaration_at(1).as_entity(); }

std::string file_name::name() const { return text_at(*this, 0); }
std::string file_name::time_stamp() const { return text_at(*this, 1); }
// Positions 2 and 3 hold lists of texts, unlike the single texts around them, and need texts_at.
std::vector<std::string> file_name::author() const { return texts_at(*this, 2); }
std::vector<std::string> file_name::organization() const { return texts_at(*this, 3); }
std::string file_name::preprocessor_version() const { return text_at(*this, 4); }
std::string file_name::originating_system() const { return text_at(*this, 5); }
std::string file_name::authorization() const { return text_at(*this, 6); }

void file_name::setname(const std::string& value) { set_at(*this, 0, value); }
void file_name::settime_stamp(const std::string& value) { set_at(*this, 1, value); }
void file_name::setauthor(const std::vector<std::string>& value) { set_at(*this, 2, value); }
void file_name::setorganization(const std::vector<std::string>& value) { set_at(*this, 3, value); }
void file_name::setpreprocessor_version(const std::string& value) { set_at(*this, 4, value); }
void file_name::setoriginating_system(const std::string& value) { set_at(*this, 5, value); }
void file_name::setauthorization(const std::string& value) { set_at(*this, 6, value); }

file_name file_name::initialize(std::string name, std::string time_stamp, std::vector<std::string> author,
                                std::vector<std::string> organization, std::string preprocessor_version,
                                std::string originating_system, std::string authorization) {
    const kestrum::impl::library_call call;
    setname(name);
    settime_stamp(time_stamp);
    setauthor(author);
    setorganization(organization);
    setpreprocessor_version(preprocessor_version);
    setoriginating_system(originating_system);
    setauthorization(authorization);
    return *this;
}

const kestrum::entity& file_schema::Class() { return *declaration_at(2).as_entity(); }

std::vector<std::string> file_schema::schema_identifiers() const { return texts_at(*this, 0); }

void file_schema::setschema_identifiers(const std::vector<std::string>& value) { set_at(*this, 0, value); }

file_schema file_schema::initialize(std::vector<std::string> schema_identifiers) {
    const kestrum::impl::library_call call;
    setschema_identifiers(schema_identifiers);
    return *this;
}

// This declaration is a type and not an entity, so it has no attribute names to look up, and its
// single value is reached at position 0.
const kestrum::type_declaration& schema_name::Class() { return *declaration_at(3).as_type_declaration(); }

schema_name::operator std::string() const { return text_at(*this, 0); }

schema_name schema_name::initialize(std::string value) {
    const kestrum::impl::library_call call;
    set_at(*this, 0, value);
    return *this;
}

const kestrum::type_declaration& time_stamp_text::Class() { return *declaration_at(4).as_type_declaration(); }

time_stamp_text::operator std::string() const { return text_at(*this, 0); }

time_stamp_text time_stamp_text::initialize(std::string value) {
    const kestrum::impl::library_call call;
    set_at(*this, 0, value);
    return *this;
}

} // namespace Header_section_schema
