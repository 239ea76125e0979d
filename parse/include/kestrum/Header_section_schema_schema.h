#pragma once

#include "kestrum/schema.h"

// The declarations of the built header-section schema in index order: file_description, file_name,
// file_schema, schema_name, time_stamp_text. All null while the schema is not built.
extern const kestrum::declaration* HEADER_SECTION_SCHEMA_types[5];

// Builds a new header-section schema; the caller owns it.
kestrum::schema_definition* HEADER_SECTION_SCHEMA_populate_schema();

namespace Header_section_schema {

extern const char* const Identifier;

// The header-section schema, built once on first use.
const kestrum::schema_definition& get_schema();
// Destroys the built schema; the next get_schema builds a new one.
void clear_schema();

} // namespace Header_section_schema
