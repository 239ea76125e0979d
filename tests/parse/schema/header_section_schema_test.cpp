/*
 * Checks the schema of a STEP file's header section: its declarations, their attributes and types,
 * and how it is built and looked up. The tests reach it through its accessor, through the table of
 * declaration pointers and, in the last two, through the registry's lookup by name. All of these
 * share one schema per process, which clearing destroys, so each test fetches it anew and keeps no
 * declaration pointer across a clear.
 */
#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/exception.h"

#include <gtest/gtest.h>

#include <thread>

using namespace kestrum;

TEST(header_section_schema, holds_the_three_header_entities_and_two_defined_types) {
    const schema_definition& schema = Header_section_schema::get_schema();
    EXPECT_EQ(schema.name(), "HEADER_SECTION_SCHEMA");
    EXPECT_STREQ(Header_section_schema::Identifier, "HEADER_SECTION_SCHEMA");
    ASSERT_EQ(schema.declarations().size(), 5u);
    // The names stand in alphabetical order, and a name's place here is both its schema index and
    // its slot in the table: file_schema is 2 in both. The literal indexes 1 to 4 used further
    // down rely on this order.
    const char* names[] = {"file_description", "file_name", "file_schema", "schema_name", "time_stamp_text"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(schema.declarations()[i]->name(), names[i]);
        EXPECT_EQ(HEADER_SECTION_SCHEMA_types[i], schema.declarations()[i]);
        EXPECT_EQ(schema.declarations()[i]->schema_index(), i);
    }
    EXPECT_EQ(schema.entities().size(), 3u);
    EXPECT_EQ(schema.type_declarations().size(), 2u);
    // Lookup ignores case: the upper-case spelling finds the declaration whose own name is lower
    // case.
    EXPECT_EQ(schema.declaration_by_name("FILE_SCHEMA")->schema_index(), 2);
    EXPECT_EQ(schema.declaration_by_name("file_name"), HEADER_SECTION_SCHEMA_types[1]);

    struct row {
        const char* entity;
        std::vector<const char*> attributes;
    };
    const row rows[] = {
        {"file_description", {"description", "implementation_level"}},
        {"file_name", {"name", "time_stamp", "author", "organization", "preprocessor_version", "originating_system",
                       "authorization"}},
        {"file_schema", {"schema_identifiers"}},
    };
    for (const row& x : rows) {
        const entity* e = schema.declaration_by_name(x.entity)->as_entity();
        ASSERT_NE(e, nullptr);
        EXPECT_FALSE(e->creation_flag());
        EXPECT_EQ(e->supertype(), nullptr);
        EXPECT_TRUE(e->subtypes().empty() && e->own_inverse_attributes().empty());
        ASSERT_EQ(e->attribute_count(), x.attributes.size());
        // One flag per attribute, none of them set: seven for file_name, one for file_schema.
        EXPECT_EQ(e->derived_flags(), std::vector<bool>(x.attributes.size(), false));
        for (std::size_t i = 0; i < x.attributes.size(); ++i) {
            EXPECT_EQ(e->attribute_by_index(i)->name(), x.attributes[i]);
            EXPECT_FALSE(e->attribute_by_index(i)->optional());
        }
    }
}

TEST(header_section_schema, attribute_types_are_as_the_header_defines_them) {
    const schema_definition& schema = Header_section_schema::get_schema();
    const entity* file_name = schema.declaration_by_name("FILE_NAME")->as_entity();
    const parameter_type* time_stamp = file_name->attribute_by_index(1)->type();
    // The time stamp refers to a defined type by name, while the file's name, checked below, is a
    // plain string.
    ASSERT_NE(time_stamp->as_named_type(), nullptr);
    EXPECT_TRUE(time_stamp->is("TIME_STAMP_TEXT"));
    EXPECT_EQ(file_name->attribute_by_index(0)->type()->as_simple_type()->kind(), simple_kind::string);

    const aggregation_type* author = file_name->attribute_by_index(2)->type()->as_aggregation_type();
    ASSERT_NE(author, nullptr);
    EXPECT_EQ(author->element_type()->as_simple_type()->kind(), simple_kind::string);

    const entity* file_schema = schema.declaration_by_name("file_schema")->as_entity();
    const aggregation_type* identifiers = file_schema->attribute_by_index(0)->type()->as_aggregation_type();
    ASSERT_NE(identifiers, nullptr);
    EXPECT_EQ(identifiers->kind(), aggregation_kind::list);
    EXPECT_EQ(identifiers->lower_bound(), 1);
    EXPECT_EQ(identifiers->upper_bound(), -1);
    // The elements refer to schema_name, entry 3 of the table, and are not strings directly;
    // comparing pointers shows that it is the same declaration object.
    EXPECT_EQ(identifiers->element_type()->as_named_type()->referenced_declaration(), HEADER_SECTION_SCHEMA_types[3]);

    for (int i : {3, 4}) {
        const type_declaration* t = HEADER_SECTION_SCHEMA_types[i]->as_type_declaration();
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->underlying_type()->as_simple_type()->kind(), simple_kind::string);
    }
}

TEST(header_section_schema, unknown_declaration_names_the_caller_spelling) {
    try {
        Header_section_schema::get_schema().declaration_by_name("FILE_NAMES");
        FAIL();
    } catch (const kestrum::exception& error) {
        // The message repeats the name as it was passed, in upper case, although declared names
        // are lower case.
        EXPECT_STREQ(error.what(), "Entity with name 'FILE_NAMES' not found in schema 'HEADER_SECTION_SCHEMA'");
    }
}

TEST(header_section_schema, is_built_once_and_again_after_clearing) {
    // Valid for comparison only until the clear. The rebuilt schema is not compared with it, since
    // a new object may get the old address.
    const schema_definition* first = &Header_section_schema::get_schema();
    EXPECT_EQ(&Header_section_schema::get_schema(), first);
    Header_section_schema::clear_schema();
    for (const declaration* d : HEADER_SECTION_SCHEMA_types) {
        EXPECT_EQ(d, nullptr);
    }
    // The registry forgot the destroyed schema: it asks the factory for a new one.
    const schema_definition* second = schema_by_name("HEADER_SECTION_SCHEMA");
    // The registry has to be asked before the accessor here: the accessor would build the schema
    // itself, and the lookup would then prove nothing about rebuilding.
    EXPECT_EQ(second, &Header_section_schema::get_schema());
    EXPECT_EQ(HEADER_SECTION_SCHEMA_types[2], second->declaration_by_name("file_schema"));
    EXPECT_EQ(second->declarations().size(), 5u);
}

TEST(header_section_schema, threads_building_it_at_once_get_one_schema) {
    // Without this, a schema left by an earlier test would be handed out and no thread would have
    // to build it.
    Header_section_schema::clear_schema();
    const schema_definition* seen[4] = {};
    std::vector<std::thread> threads;
    for (auto& s : seen) {
        // Each thread writes only its own slot, and the slots are read after every join, so they
        // need no lock.
        threads.emplace_back([&s] { s = &Header_section_schema::get_schema(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const schema_definition* s : seen) {
        EXPECT_EQ(s, seen[0]);
    }
    EXPECT_EQ(schema_by_name("header_section_schema"), seen[0]);
}
