#include "kestrum/Header_section_schema_schema.h"

#include <algorithm>
#include <atomic>

using namespace kestrum;

const declaration* HEADER_SECTION_SCHEMA_types[5] = {};

namespace {

// Owns the built schema until it is cleared or the process ends. The pointer is atomic because
// get_schema reads it without the lock once the schema exists.
struct built_schema {
    std::atomic<schema_definition*> schema{nullptr};
    ~built_schema() { delete schema.load(); }
};

built_schema header_schema;

const parameter_type* string_type() { return new simple_type(simple_kind::string); }

const parameter_type* list_of(const parameter_type* element) {
    return new aggregation_type(aggregation_kind::list, 1, -1, element);
}

const attribute* mandatory(const char* name, const parameter_type* type) { return new attribute(name, type, false); }

void set_attributes(entity* e, const std::vector<const attribute*>& attributes) {
    e->set_attributes(attributes, std::vector<bool>(attributes.size(), false));
}

} // namespace

schema_definition* HEADER_SECTION_SCHEMA_populate_schema() {
    auto* schema_name = new type_declaration("schema_name", 3, string_type());
    auto* time_stamp_text = new type_declaration("time_stamp_text", 4, string_type());
    auto* file_description = new entity("file_description", 0, false, nullptr);
    auto* file_name = new entity("file_name", 1, false, nullptr);
    auto* file_schema = new entity("file_schema", 2, false, nullptr);
    const std::vector<const declaration*> declarations{file_description, file_name, file_schema, schema_name,
                                                       time_stamp_text};
    std::copy(declarations.begin(), declarations.end(), HEADER_SECTION_SCHEMA_types);

    set_attributes(file_description, {mandatory("description", list_of(string_type())),
                                      mandatory("implementation_level", string_type())});
    set_attributes(file_name, {mandatory("name", string_type()),
                               mandatory("time_stamp", new named_type(time_stamp_text)),
                               mandatory("author", list_of(string_type())),
                               mandatory("organization", list_of(string_type())),
                               mandatory("preprocessor_version", string_type()),
                               mandatory("originating_system", string_type()),
                               mandatory("authorization", string_type())});
    set_attributes(file_schema, {mandatory("schema_identifiers", list_of(new named_type(schema_name)))});

    return new schema_definition(Header_section_schema::Identifier, declarations);
}

namespace Header_section_schema {

const char* const Identifier = "HEADER_SECTION_SCHEMA";

const schema_definition& get_schema() {
    if (schema_definition* s = header_schema.schema.load(std::memory_order_acquire)) {
        return *s;
    }
    // The registry's lock, because the registry holds it while it calls this factory and the
    // schema's construction takes it again to bind: one lock, always taken in the same order.
    std::lock_guard lock(impl::registry_mutex(schema_registry_instance()));
    schema_definition* s = header_schema.schema.load(std::memory_order_relaxed);
    if (!s) {
        s = HEADER_SECTION_SCHEMA_populate_schema();
        header_schema.schema.store(s, std::memory_order_release);
    }
    return *s;
}

void clear_schema() {
    std::lock_guard lock(impl::registry_mutex(schema_registry_instance()));
    // Destroying the schema makes the registry's entry forget it.
    delete header_schema.schema.exchange(nullptr);
    std::fill(std::begin(HEADER_SECTION_SCHEMA_types), std::end(HEADER_SECTION_SCHEMA_types), nullptr);
}

} // namespace Header_section_schema
