/*
 * Checks get_unit, which looks for a unit of a given type in the project's unit assignment and
 * returns it with its factor to the SI unit. Small models built from a shared list of units cover
 * prefixes, chains of conversion-based units, a cycle and missing units. One model is built
 * through the API instead of parsed, and a last test compares results for real sample files.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/schema.h"
#include "parse/model_fixture.h"

namespace {

using editing_test::model;

// Conversion-based units point through a measure to the unit they are built on: the foot (#5) to
// metres, the inch (#7) to millimetres, the yard (#9) to the foot, and #14 to the inch. #12 and
// #11 point at each other and form a cycle.
const char* const units =
    "#1=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);\n"
    "#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
    "#3=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
    "#4=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#3);\n"
    "#5=IFCCONVERSIONBASEDUNIT(#1,.LENGTHUNIT.,'foot',#4);\n"
    "#6=IFCMEASUREWITHUNIT(IFCRATIOMEASURE(25.4),#2);\n"
    "#7=IFCCONVERSIONBASEDUNIT(#1,.LENGTHUNIT.,'inch',#6);\n"
    "#8=IFCMEASUREWITHUNIT(IFCRATIOMEASURE(3.),#5);\n"
    "#9=IFCCONVERSIONBASEDUNIT(#1,.LENGTHUNIT.,'yard',#8);\n"
    "#10=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);\n"
    "#11=IFCMEASUREWITHUNIT(IFCRATIOMEASURE(2.),#12);\n"
    "#12=IFCCONVERSIONBASEDUNIT(#1,.LENGTHUNIT.,'loop',#11);\n"
    "#13=IFCMEASUREWITHUNIT(IFCRATIOMEASURE(12.),#7);\n"
    "#14=IFCCONVERSIONBASEDUNIT(#1,.LENGTHUNIT.,'foot of inches',#13);\n";

TEST(file_units, named_and_conversion_based_units) {
    // A unit of 0 stands for no unit found, in which case the factor is expected to stay 1.0.
    struct row {
        std::string assigned;
        std::string unit_type;
        std::uint32_t unit;
        double factor;
    };
    // Factors multiply along the chain. For #7 that is 25.4 times the 0.001 of the millimetre,
    // 0.0254; for #14 it is 12 * 0.0254 = 0.3048. The cycle at #12 counts its 2.0 once. When two
    // units of the type are assigned, their factors multiply and the later one is returned. The
    // type name is case-sensitive, so "lengthunit" finds nothing.
    const row rows[] = {
        {"#2,#10", "LENGTHUNIT", 2, 0.001},
        {"#10,#3", "LENGTHUNIT", 3, 1.0},
        {"#5", "LENGTHUNIT", 5, 0.3048},
        {"#7", "LENGTHUNIT", 7, 0.0254},
        // A unit built on another conversion-based unit takes that unit's factor too.
        {"#9", "LENGTHUNIT", 9, 3 * 0.3048},
        {"#14", "LENGTHUNIT", 14, 12 * 0.0254},
        // Units that come back to themselves stop there.
        {"#12", "LENGTHUNIT", 12, 2.0},
        // Two units of one type apply one after the other.
        {"#2,#5", "LENGTHUNIT", 5, 0.001 * 0.3048},
        {"#10", "LENGTHUNIT", 0, 1.0},
        {"#2", "lengthunit", 0, 1.0},
        {"#2,#10", "AREAUNIT", 10, 1.0},
    };
    for (const row& r : rows) {
        // The ninth attribute of the project is its unit assignment, so each row differs only in
        // what #20 lists.
        model m(std::string(units) + "#20=IFCUNITASSIGNMENT((" + r.assigned +
                "));\n#21=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,$,$,$,$,$,$,#20);\n");
        const auto [unit, factor] = m->get_unit(r.unit_type);
        // The tolerance absorbs the rounding of the products, which may be formed in another order
        // than in the table.
        EXPECT_NEAR(factor, r.factor, 1e-12) << r.assigned << " " << r.unit_type;
        // An expired handle is turned into 0 first, because calling id() on it would throw.
        EXPECT_EQ(unit.expired() ? 0u : unit.id(), r.unit) << r.assigned << " " << r.unit_type;
    }
}

TEST(file_units, models_without_units) {
    // The units exist here, but no project assigns them, so they are not considered and the
    // neutral factor 1.0 comes back with an empty handle.
    model none(units);
    EXPECT_EQ(none->get_unit("LENGTHUNIT").second, 1.0);
    EXPECT_TRUE(none->get_unit("LENGTHUNIT").first.expired());

    // Only the first project counts; a project without a unit assignment cannot be read.
    model two(std::string(units) + "#20=IFCUNITASSIGNMENT((#2));\n#21=IFCUNITASSIGNMENT((#3));\n"
                                   "#22=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,$,$,$,$,$,$,#21);\n"
                                   "#23=IFCPROJECT('2ww9A9wXX54eT3Wns4rLsr',$,$,$,$,$,$,$,#20);\n");
    // #22 is the first project and leads through #21 to #3. Using #23 would give #2, and combining
    // both would change the unit returned or its factor.
    EXPECT_EQ(two->get_unit("LENGTHUNIT").first.id(), 3u);
    model bare("#1=IFCPROJECT('0YvctVUKr0kugbFTf53O9L',$,$,$,$,$,$,$,$);\n");
    EXPECT_THROW(bare->get_unit("LENGTHUNIT"), kestrum::exception);

    kestrum::logger log;
    kestrum::file uninitialized(kestrum::uninitialized_tag{}, log);
    // A file without storage is an error, unlike the model above that merely has no project and
    // gets 1.0.
    EXPECT_THROW(uninitialized.get_unit("LENGTHUNIT"), kestrum::exception);
}

TEST(file_units, a_model_built_in_code) {
    model m(editing_test::test_schema());
    express::base unit = m->create(m.type("IfcSIUnit"));
    // In code an enumeration value is a declaration plus an offset into it, so both are looked up
    // by name here instead of relying on fixed positions.
    const auto* unit_enum = m.type("IfcUnitEnum")->as_enumeration_type();
    const auto* prefix_enum = m.type("IfcSIPrefix")->as_enumeration_type();
    unit.set_attribute_value("UnitType",
                             kestrum::enumeration_reference{unit_enum, unit_enum->lookup_enum_offset("LENGTHUNIT")});
    unit.set_attribute_value("Prefix",
                             kestrum::enumeration_reference{prefix_enum, prefix_enum->lookup_enum_offset("CENTI")});
    express::base assignment = m->create(m.type("IfcUnitAssignment"));
    // Attribute 0 of the assignment is its list of units; the project is linked to the assignment
    // by attribute name below.
    assignment.set_attribute_value(0, std::vector<express::base>{unit});
    express::base project = m->create(m.type("IfcProject"));
    project.set_attribute_value("UnitsInContext", assignment);
    const auto [found, factor] = m->get_unit("LENGTHUNIT");
    EXPECT_EQ(found.id(), unit.id());
    // The unit's name was never set, so the factor comes from the prefix alone: centi gives 0.01.
    EXPECT_DOUBLE_EQ(factor, 0.01);
}

TEST(file_units, corpus_files) {
    const std::filesystem::path corpus = std::filesystem::path(KESTRUM_SHARED_DIR) / "samples/ifc4x3";
    // Both the schema and the samples must be there; without either one the test is skipped and
    // does not fail.
    if (!std::filesystem::exists(std::filesystem::path(KESTRUM_SCHEMA_DIR) / "IFC4X3_ADD2.exp") ||
        !std::filesystem::exists(corpus)) {
        GTEST_SKIP() << "the shared IFC4X3_ADD2 schema and samples are not present";
    }
    struct row {
        const char* name;
        std::uint32_t unit;
        double factor;
    };
    // The expected unit is the instance id in the sample itself, so a changed sample can require a
    // new id even when its factor stays the same.
    const row rows[] = {
        {"basin-advanced-brep.ifc", 102, 0.001},
        {"beam-revolved-solid.ifc", 19, 1.0},
        {"construction-scheduling-task.ifc", 28, 0.0254},
        {"geographic-referencing-gk.ifc", 100061, 0.001},
        {"linear-placement-of-signal.ifc", 9, 1.0},
        {"polygonal-face-tessellation.ifc", 3063, 0.001},
        {"structural-curve-member.ifc", 31, 0.0254},
        {"tessellation-with-image-texture.ifc", 10, 0.0254},
    };
    editing_test::test_schema();
    for (const row& r : rows) {
        std::ifstream in(corpus / r.name);
        std::stringstream text;
        text << in.rdbuf();
        model m(text.str(), true);
        const auto [unit, factor] = m->get_unit("LENGTHUNIT");
        EXPECT_NEAR(factor, r.factor, 1e-12) << r.name;
        EXPECT_EQ(unit.expired() ? 0u : unit.id(), r.unit) << r.name;
    }
}

} // namespace
