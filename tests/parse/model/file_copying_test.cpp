/*
 * Copies instances from one model into another with add_entity and checks what arrives: the
 * references followed, the lengths converted, the reuse of earlier copies, and the refusals. A
 * test parses or builds a source model, creates an empty target on a schema, adds one instance and
 * then walks the copy attribute by attribute. Where lengths are to be converted, the target must
 * be given its unit before the first add. Expected ids and counts rest on the target numbering its
 * instances in the order they are created and on a repeated add returning the copy already there.
 */
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "kestrum/traversal.h"
#include "parse/model_fixture.h"

namespace {

using editing_test::ids;
using editing_test::model;

// If the sample cannot be opened the result is an empty string rather than an error, so a wrong
// source directory shows up later, in the tests' expectations.
std::string sample_text() {
    std::ifstream in(std::filesystem::path(KESTRUM_SOURCE_DIR) / "examples/data/sample.ifc");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A new model whose project assigns the metre.
void assign_metre(model& m) {
    const auto* unit_enum = m.type("IfcUnitEnum")->as_enumeration_type();
    // Built from the inside out, since the assignment takes the unit as a value and the project
    // takes the assignment. No prefix is set, so the target counts in whole metres and a
    // millimetre length of 1000 becomes 1.
    express::base unit = m->create(m.type("IfcSIUnit"));
    unit.set_attribute_value("UnitType",
                             kestrum::enumeration_reference{unit_enum, unit_enum->lookup_enum_offset("LENGTHUNIT")});
    express::base assignment = m->create(m.type("IfcUnitAssignment"));
    assignment.set_attribute_value(0, std::vector<express::base>{unit});
    express::base project = m->create(m.type("IfcProject"));
    project.set_attribute_value(0, std::string("2ww9A9wXX54eT3Wns4rLsr"));
    project.set_attribute_value("UnitsInContext", assignment);
}

// Counts what is filed under an id. std::get throws if the model's storage is not the in-memory
// kind.
std::size_t count(model& m) {
    return std::get<kestrum::impl::in_memory_file_storage>(m->storage).by_id.size();
}

std::vector<double> coordinates(const express::entity& point) {
    return point.get_value<std::vector<double>>("Coordinates");
}

TEST(file_copying, an_element_with_placement_and_geometry_into_metres) {
    model source(sample_text(), true);
    model target(editing_test::test_schema());
    assign_metre(target);
    // Taken after the metre was assigned, so the unit, its assignment and the project do not count
    // as copied.
    const std::size_t before = count(target);

    const express::entity wall = target->add_entity(source[30]);
    const express::entity placement = wall.get_value<express::base>("ObjectPlacement");
    const express::entity relative = placement.get_value<express::base>("RelativePlacement");
    EXPECT_EQ(coordinates(relative.get_value<express::base>("Location")), (std::vector<double>{2.5, 0.1, 0.0}));
    const express::entity shape = wall.get_value<express::base>("Representation");
    const express::entity body = shape.get_value<std::vector<express::base>>("Representations").front();
    const express::entity solid = body.get_value<std::vector<express::base>>("Items").front();
    EXPECT_DOUBLE_EQ(solid.get_value<double>("Depth"), 3.0);
    const express::entity profile = solid.get_value<express::base>("SweptArea");
    EXPECT_DOUBLE_EQ(profile.get_value<double>("XDim"), 5.0);
    EXPECT_EQ(wall.get_value<std::string>("GlobalId"), "3vB2YO$MX4xv5uCqZZG05x");
    // The target's lookup by GlobalId has to know the copy too, not just the instance list.
    EXPECT_EQ(target->instance_by_guid("3vB2YO$MX4xv5uCqZZG05x").id(), wall.id());
    // Directions are no lengths.
    EXPECT_EQ(express::entity(solid.get_value<express::base>("ExtrudedDirection"))
                  .get_value<std::vector<double>>("DirectionRatios"),
              (std::vector<double>{0.0, 0.0, 1.0}));

    // Everything the wall reaches was copied before what refers to it, once.
    const std::vector<express::base> reached = kestrum::traverse(wall);
    EXPECT_EQ(count(target), before + kestrum::traverse(source[30]).size());
    for (const express::base& e : reached) {
        if (e.id() != 0) {
            // Ids rise in order of creation, so an instance copied earlier has a smaller one.
            // Equality is allowed because the wall itself is among those reached.
            EXPECT_LE(e.id(), wall.id());
        }
    }
    // The second wall shares the first one's shape and the storey's placement: they are reused.
    const express::entity second = target->add_entity(source[34]);
    EXPECT_EQ(second.get_value<express::base>("Representation").id(), shape.id());
    EXPECT_EQ(target->instances_by_type("IfcProductDefinitionShape").size(), 1u);
    // Adding the same source instance again gives back the first copy; adding an instance that
    // already belongs to the target, as on the next line, gives back that instance itself.
    EXPECT_EQ(target->add_entity(source[30]).id(), wall.id());
    EXPECT_EQ(target->add_entity(wall).id(), wall.id());

    // The copy reads back as the same model.
    std::ostringstream written;
    written << *target.f;
    model reread(written.str(), true);
    EXPECT_EQ(reread->status, 0);
    EXPECT_EQ(editing_test::data_section(*reread.f), editing_test::data_section(*target.f));
    // Logged messages carry a bracket, so no match for "[" means that nothing at all was logged.
    EXPECT_EQ(target.logged("["), 0u) << target.messages.str();
}

// The point refers to nothing, so the source's millimetre has to be found through its project, not
// among the instances being copied.
TEST(file_copying, lengths_stay_when_a_unit_is_missing_or_scaling_is_off) {
    const std::string data = "#1=IFCCARTESIANPOINT((1000.,2000.,0.));\n"
                             "#2=IFCPROPERTYSINGLEVALUE('Width',$,IFCLENGTHMEASURE(5000.),$);\n"
                             "#3=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n#4=IFCUNITASSIGNMENT((#3));\n"
                             "#5=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,$,$,$,$,$,$,#4);\n";
    model source(data);
    struct row {
        bool metre;
        bool scale;
        std::vector<double> expected;
    };
    // With both a metre and scaling, 1000 and 2000 millimetres become 1 and 2. Turning scaling
    // off, or leaving the target without a unit, keeps the numbers as they were.
    for (const row& r : {row{true, true, {1.0, 2.0, 0.0}}, row{true, false, {1000.0, 2000.0, 0.0}},
                         row{false, true, {1000.0, 2000.0, 0.0}}}) {
        model target(editing_test::test_schema());
        if (r.metre) {
            assign_metre(target);
        }
        target->scale_length_units_on_add = r.scale;
        EXPECT_EQ(coordinates(target->add_entity(source[1])), r.expected);
        // A length held as a typed value has no declared length type.
        const express::entity property = target->add_entity(source[2]);
        const express::base value = property.get_value<express::base>("NominalValue");
        // Even in the first row this stays 5000 instead of becoming 5, because scaling goes by the
        // declared type of the attribute and not by the type written with the value.
        EXPECT_DOUBLE_EQ(static_cast<double>(value.get_attribute_value(0)), 5000.0);
    }
}

TEST(file_copying, refusals_and_failures) {
    model source("#1=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,#2,(#3));\n"
                 "#2=IFCRELAGGREGATES('2HkA4lMDf5nfHmZ$0Jp9CT',$,$,$,#3,(#3));\n"
                 "#3=IFCRELAGGREGATES('1y8h$3cQ19JxkK9DrDv6Gn',$,$,$,#3,(#3));\n");
    model target(editing_test::test_schema());
    try {
        target->add_entity(source[1]);
        ADD_FAILURE();
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Unable to map instance to file");
    }
    // #3 refers to itself; #2 and #1 fail for want of its copy.
    EXPECT_EQ(target.logged("] Failed to visit forward references of"), 2u);
    // A failed add must leave no record of a copy behind.
    EXPECT_TRUE(target->copied_instances.empty());

    const std::filesystem::path other_schema = std::filesystem::path(KESTRUM_SCHEMA_DIR) / "IFC4X3_ADD2.exp";
    // This part runs only where the second schema's file is present.
    if (std::filesystem::exists(other_schema)) {
        model other(*kestrum::schema_by_name("IFC4X3_ADD2"));
        try {
            // #3 could not be copied anyway because it refers to itself, so getting the schema
            // message shows that the schemas are compared first.
            other->add_entity(source[3]);
            ADD_FAILURE();
        } catch (const kestrum::exception& e) {
            EXPECT_STREQ(e.what(), "Unabled to add instance from IFC4X3_TEST schema to file with IFC4X3_ADD2 schema");
        }
    }
}

// The relating objects run from #2 to #3 to #1 and back to #2, and all three share building #4.
// Unlike an instance that refers directly to itself, such a ring can be copied: four instances in
// the source give four in the target.
TEST(file_copying, cycles_are_copied_once) {
    model source("#1=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,#2,(#4));\n"
                 "#2=IFCRELAGGREGATES('2HkA4lMDf5nfHmZ$0Jp9CT',$,$,$,#3,(#4));\n"
                 "#3=IFCRELAGGREGATES('1y8h$3cQ19JxkK9DrDv6Gn',$,$,$,#1,(#4));\n"
                 "#4=IFCBUILDING('1ZIpmTDrP5KvFm5Hy8LfS6',$,$,$,$,$,$,$,$,$,$,$);\n");
    model target(editing_test::test_schema());
    const express::entity one = target->add_entity(source[2]);
    EXPECT_EQ(count(target), 4u);
    const express::entity three = one.get_value<express::base>("RelatingObject");
    const express::entity first = three.get_value<express::base>("RelatingObject");
    // Three steps along the ring must end at the very copy it started from, not at a second copy
    // of #2.
    EXPECT_EQ(static_cast<express::base>(first.get_value<express::base>("RelatingObject")).id(), one.id());
    // The reference that closes the ring is also entered in the lookup of who refers to whom, and
    // once only: the copy of #1 is the single referrer.
    EXPECT_EQ(target->instances_by_reference(static_cast<int>(one.id())).size(), 1u);
    EXPECT_EQ(target->add_entity(source[1]).id(), first.id());
    EXPECT_EQ(target->add_entity(source[4]).id(),
              static_cast<express::base>(one.get_value<std::vector<express::base>>("RelatedObjects").front()).id());
    EXPECT_EQ(target.logged("["), 0u) << target.messages.str();
}

// Each placement refers to the next through its first attribute, so a copy that recursed once per
// reference would go 50000 calls deep.
TEST(file_copying, a_long_chain_needs_no_call_stack) {
    model source(editing_test::test_schema());
    const auto* placement = source.type("IfcLocalPlacement");
    constexpr int length = 50000;
    const express::base first = source->create(placement);
    express::base previous = first;
    for (int i = 1; i < length; ++i) {
        express::base next = source->create(placement);
        previous.set_attribute_value(0, next);
        previous = next;
    }
    model target(editing_test::test_schema());
    const express::base copy = target->add_entity(first);
    // The far end of the chain is copied first and gets id 1, and the placement asked for comes
    // last, so in an empty target its id equals the length.
    EXPECT_EQ(copy.id(), static_cast<std::uint32_t>(length));
    EXPECT_EQ(kestrum::traverse(copy).size(), static_cast<std::size_t>(length));
}

} // namespace
