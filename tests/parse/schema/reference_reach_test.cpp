// Whether an attribute's declared type lets it hold an instance reference, followed through
// defined types, aggregates and SELECT members, typed values included.

#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "kestrum/schema.h"
#include "parse/model_fixture.h"
#include "schema/reference_reach.h"

namespace {

TEST(reference_reach, an_attribute_refers_when_its_declared_type_reaches_an_entity) {
    const kestrum::schema_definition& schema = editing_test::test_schema();
    const struct {
        const char* declaration;
        std::size_t attribute;
        bool refers;
    } cases[] = {
        {"IfcWall", 3, false},                    // Description: a defined type of text
        {"IfcWall", 5, true},                     // ObjectPlacement: an entity
        {"IfcPropertySingleValue", 2, false},     // NominalValue: SELECTs of defined types only
        {"IfcPropertySingleValue", 3, true},      // Unit: a SELECT with entities among its members
        {"IfcCartesianPointList3D", 0, false},    // CoordList: nested lists of a defined real
        {"IfcPolyline", 0, true},                 // Points: a list of entities
        {"IfcRelDefinesByProperties", 5, true},   // a SELECT whose typed value is a set of entities
        {"IfcPropertySetDefinitionSet", 0, true}, // the typed value itself
        {"IfcLengthMeasure", 0, false},           // a typed value of a real
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.declaration) + " " + std::to_string(c.attribute));
        EXPECT_EQ(kestrum::impl::may_refer_to_an_entity(*schema.declaration_by_name(c.declaration), c.attribute),
                  c.refers);
    }
}

} // namespace
