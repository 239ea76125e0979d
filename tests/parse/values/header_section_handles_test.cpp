/*
 * Checks that the typed header handles read and write the attribute slots of the record they are
 * given. A test builds a bare record for one declaration, wraps it in express::base and then in a
 * handle type, and reads back through getters what initialize or a setter stored. Both failure
 * paths are pinned by their exact message. The record has to stay in a local variable for as long
 * as its handle is used, since a handle does not keep its record alive.
 */
#include "kestrum/header_section_handles.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/exception.h"
#include "kestrum/instance_data.h"

namespace {

using namespace Header_section_schema;

// The row starts with null slots, and their number must cover the attributes the test touches:
// file_name takes seven values, so its callers pass 7.
std::shared_ptr<kestrum::instance_data> record_of(const kestrum::declaration& decl, std::size_t slots) {
    return std::make_shared<kestrum::instance_data>(nullptr, &decl, 0, variant_array(slots));
}

TEST(header_section_handles, classes_are_the_header_schema_declarations) {
    // Class() runs in a statement of its own because the order in which EXPECT_EQ evaluates its
    // arguments is unspecified. Here the call is certain to happen before the types table is read.
    const kestrum::declaration* built_on_demand = &file_description::Class();
    EXPECT_EQ(built_on_demand, HEADER_SECTION_SCHEMA_types[0]);
    EXPECT_EQ(&file_name::Class(), HEADER_SECTION_SCHEMA_types[1]);
    EXPECT_EQ(&file_schema::Class(), HEADER_SECTION_SCHEMA_types[2]);
    EXPECT_EQ(&schema_name::Class(), HEADER_SECTION_SCHEMA_types[3]);
    EXPECT_EQ(&time_stamp_text::Class(), HEADER_SECTION_SCHEMA_types[4]);
}

TEST(header_section_handles, initialize_writes_every_position_in_order) {
    const auto name_record = record_of(file_name::Class(), 7);
    // The seven arguments differ from one another, so two swapped positions would show up in the
    // getters below.
    const file_name name = file_name(express::base(name_record))
                               .initialize("a.ifc", "2024-01-01T00:00:00", {"me"}, {"org", ""}, "pp", "os", "auth");
    EXPECT_EQ(name.name(), "a.ifc");
    EXPECT_EQ(name.time_stamp(), "2024-01-01T00:00:00");
    EXPECT_EQ(name.author(), std::vector<std::string>{"me"});
    EXPECT_EQ(name.organization(), (std::vector<std::string>{"org", ""}));
    EXPECT_EQ(name.preprocessor_version(), "pp");
    EXPECT_EQ(name.originating_system(), "os");
    EXPECT_EQ(name.authorization(), "auth");
    // Lookup by attribute name has to reach the same slot as the getter, here the sixth value
    // passed to initialize.
    EXPECT_EQ(name.get_value<std::string>("originating_system"), "os");

    const auto description_record = record_of(file_description::Class(), 2);
    const file_description description =
        file_description(express::base(description_record)).initialize({"ViewDefinition [CoordinationView]"}, "2;1");
    EXPECT_EQ(description.description(), std::vector<std::string>{"ViewDefinition [CoordinationView]"});
    EXPECT_EQ(description.implementation_level(), "2;1");

    const auto schema_record = record_of(file_schema::Class(), 1);
    // The inner braces matter: with parentheses in both places this line would declare a function
    // taking an express::base.
    file_schema schema(express::base{schema_record});
    schema.initialize({"IFC2X3"});
    // Setting the list replaces it rather than appending, so IFC2X3 is gone afterwards.
    schema.setschema_identifiers({"IFC4"});
    EXPECT_EQ(schema.schema_identifiers(), std::vector<std::string>{"IFC4"});

    const auto stamp_record = record_of(time_stamp_text::Class(), 1);
    EXPECT_EQ(static_cast<std::string>(time_stamp_text(express::base(stamp_record)).initialize("now")), "now");
    const auto schema_name_record = record_of(schema_name::Class(), 1);
    EXPECT_EQ(static_cast<std::string>(schema_name(express::base(schema_name_record)).initialize("IFC4")), "IFC4");
}

TEST(header_section_handles, setters_replace_single_values) {
    const auto record = record_of(file_name::Class(), 7);
    file_name name{express::base(record)};
    name.setname("x");
    name.setname("y");
    name.setauthorization("z");
    EXPECT_EQ(name.name(), "y");
    EXPECT_EQ(name.authorization(), "z");
}

TEST(header_section_handles, reads_of_null_attributes_and_unknown_names_fail) {
    const auto record = record_of(file_name::Class(), 7);
    const file_name name{express::base(record)};
    try {
        (void)name.name();
        ADD_FAILURE();
    } catch (const kestrum::exception& e) {
        // Nothing was written to the record, so slot 0 is still null and the typed getter refuses
        // it.
        EXPECT_STREQ(e.what(), "Requested type <string> does not match actual type <null> at index 0");
    }
    try {
        (void)name.get("Nam");
        ADD_FAILURE();
    } catch (const kestrum::exception& e) {
        // A name one letter short of a real attribute must fail instead of matching by prefix.
        EXPECT_STREQ(e.what(), "Nam not found on file_name");
    }
}

} // namespace
