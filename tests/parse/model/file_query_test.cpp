/*
 * Checks that a model opened from SPF text answers lookups by entity type, instance number,
 * GlobalId and reference, and that instances created in memory are found and written out too. Two
 * tests open the same small building text, once in full and once lazily, and expect equal answers,
 * so the two ways of opening must agree in content and in order. The third starts from an empty
 * model and adds instances by hand. Query results are reduced to lists of instance numbers before
 * they are compared.
 */
#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

// Order and repeats are kept, so comparing with a literal list also checks sequence and
// multiplicity.
std::vector<std::uint32_t> found_ids(const std::vector<express::base>& list) {
    std::vector<std::uint32_t> result;
    for (const auto& h : list) {
        result.push_back(h.id());
    }
    return result;
}

// Serves vectors of other handle types that have id(); for std::vector<express::base> overload
// resolution prefers the plain function above.
template <typename Handle>
std::vector<std::uint32_t> found_ids(const std::vector<Handle>& list) {
    std::vector<std::uint32_t> result;
    for (const auto& h : list) {
        result.push_back(h.id());
    }
    return result;
}

// A storey holding two walls and a slab, with a property set on both walls.
const std::string file_query_model_text = spf_file(
    "#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
    "#3=IFCLOCALPLACEMENT($,#2);\n"
    "#4=IFCBUILDINGSTOREY('3Ul8$6gw9E4fcU2bqyvCuu',$,'Ground',$,$,#3,$,$,.ELEMENT.,0.);\n"
    "#9=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'south',$,$,#3,$,'W-01',.SOLIDWALL.);\n"
    "#6=IFCSLAB('0DWgwt6o1FOx7466fPk$jl',$,'floor',$,$,#3,$,$,.FLOOR.);\n"
    "#7=IFCWALL('1hqIFTRjfV6AWq_bMtnZwI',$,'north',$,$,#3,$,'W-02',.SOLIDWALL.);\n"
    "#8=IFCRELCONTAINEDINSPATIALSTRUCTURE('2TnxZkTXT08eDuMuhUUFNy',$,$,$,(#9,#6,#7),#4);\n"
    "#10=IFCPROPERTYSINGLEVALUE('FireRating',$,IFCLABEL('REI 90'),$);\n"
    "#11=IFCPROPERTYSET('2Yp1oG0WH0vQv9U$GRwexv',$,'Pset_WallCommon',$,(#10));\n"
    "#12=IFCRELDEFINESBYPROPERTIES('0LV8Pst4b3Zf0Yam5rO8_G',$,$,$,(#9,#7,#9),#11);\n");

TEST(file_query, by_id_type_and_global_id) {
    for (open_mode mode : {open_mode::full, open_mode::lazy}) {
        temp_directory folder;
        logger log;
        const auto model = open_text(file_query_model_text, mode, log, folder);
        ASSERT_EQ(model->status, 0);
        // The text has #9 before #7, so the expected 7, 9 shows that instances of one type come by
        // ascending number and not in file order.
        EXPECT_EQ(found_ids(model->instances_by_type("IfcWall")), (std::vector<std::uint32_t>{7, 9})) << mode_name(mode);
        // Type names are matched without regard to case.
        EXPECT_EQ(found_ids(model->instances_by_type_excl_subtypes("ifcwall")), (std::vector<std::uint32_t>{7, 9}));
        // Subtype groups in the schema's order: IfcBuiltElement lists IfcSlab before IfcWall.
        EXPECT_EQ(found_ids(model->instances_by_type("IFCBUILTELEMENT")), (std::vector<std::uint32_t>{6, 7, 9}));
        EXPECT_EQ(found_ids(model->instances_by_type("IfcProduct")), (std::vector<std::uint32_t>{6, 7, 9, 4}))
            << "elements before spatial elements, as IfcProduct lists them";
        // The slab and the walls belong to subtypes, and none is directly an IfcBuiltElement, so
        // leaving out subtypes leaves nothing.
        EXPECT_TRUE(model->instances_by_type_excl_subtypes("IfcBuiltElement").empty());
        EXPECT_TRUE(model->instances_by_type("IfcLabel").empty()) << "a defined type";
        // A type the schema knows but the text does not use gives an empty list; only an unknown
        // name, as below, throws.
        EXPECT_TRUE(model->instances_by_type("IfcBuilding").empty());
        try {
            model->instances_by_type("IfcNothing");
            ADD_FAILURE();
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), "Entity with name 'IfcNothing' not found in schema 'IFC4X3_TEST'");
        }
        EXPECT_EQ(model->instance_by_guid("3vB2YO$MX4xv5uCqZZG05x").id(), 9u);
        try {
            // One character short of the GlobalId of #9: a prefix must not match.
            model->instance_by_guid("3vB2YO$MX4xv5uCqZZG05");
            ADD_FAILURE();
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), "Instance with GlobalId '3vB2YO$MX4xv5uCqZZG05' not found");
        }
        // 0 and -1 lie outside the numbering, and 5 is a gap in it, since the text goes from #4 to
        // #6.
        for (int id : {0, -1, 5}) {
            try {
                model->instance_by_id(id);
                ADD_FAILURE() << id;
            } catch (const exception& e) {
                EXPECT_EQ(e.what(), "Instance #" + std::to_string(id) + " not found");
            }
        }
        // Collected in a set, so the order of the iteration is not tested. IfcLabel occurs only as
        // a value inside #10 and supertypes have no instances of their own, so neither is
        // expected.
        std::set<std::string> types;
        for (auto it = model->types_begin(); !(it == model->types_end()); ++it) {
            types.insert((*it)->name());
        }
        EXPECT_EQ(types, (std::set<std::string>{"IfcCartesianPoint", "IfcAxis2Placement3D", "IfcLocalPlacement",
                                                "IfcBuildingStorey", "IfcWall", "IfcSlab",
                                                "IfcRelContainedInSpatialStructure", "IfcPropertySingleValue",
                                                "IfcPropertySet", "IfcRelDefinesByProperties"}));
    }
}

TEST(file_query, inverse_references) {
    for (open_mode mode : {open_mode::full, open_mode::lazy}) {
        temp_directory folder;
        logger log;
        const auto model = open_text(file_query_model_text, mode, log, folder);
        const schema_definition& schema = *model->schema();
        const declaration* defines = schema.declaration_by_name("IfcRelDefinesByProperties");
        const declaration* contained = schema.declaration_by_name("IfcRelContainedInSpatialStructure");
        const declaration* relationship = schema.declaration_by_name("IfcRelationship");
        // #9 is held by #8 (attribute 4) and twice by #12 (attribute 4).
        EXPECT_EQ(found_ids(model->instances_by_reference(9)), (std::vector<std::uint32_t>{8, 12, 12})) << mode_name(mode);
        // A null declaration accepts any referencing entity and -1 any attribute position, which
        // makes this the same query as the one above.
        EXPECT_EQ(found_ids(model->get_inverse(9, nullptr, -1)), (std::vector<std::uint32_t>{8, 12, 12}));
        EXPECT_EQ(found_ids(model->get_inverse(9, defines, 4)), (std::vector<std::uint32_t>{12, 12}));
        // Attribute 5 of #12 holds the property set #11, so #9 is not referred to from there.
        EXPECT_TRUE(model->get_inverse(9, defines, 5).empty());
        EXPECT_EQ(found_ids(model->get_inverse(9, contained, -1)), std::vector<std::uint32_t>{8});
        // Both relationship entities derive from IfcRelationship: one reference from #8 plus two
        // from #12 make 3.
        EXPECT_EQ(found_ids(model->get_inverse(9, relationship, 4)).size(), 3u) << "subtypes count";
        EXPECT_TRUE(model->get_inverse(9, schema.declaration_by_name("IfcRelAggregates"), -1).empty());

        // By inverse attribute name: IfcElement.ContainedInStructure is IfcRelContainedInSpatialStructure
        // .RelatedElements (attribute 4), IfcObject.IsDefinedBy is IfcRelDefinesByProperties.RelatedObjects.
        const express::entity wall(model->instance_by_id(7));
        EXPECT_EQ(found_ids(wall.get_inverse("ContainedInStructure")), std::vector<std::uint32_t>{8});
        EXPECT_EQ(found_ids(wall.get_inverse("IsDefinedBy")), std::vector<std::uint32_t>{12});
        // Here the storey is the single value at attribute 5 of #8, the other end of the
        // relationship used for the wall.
        EXPECT_EQ(found_ids(express::entity(model->instance_by_id(4)).get_inverse("ContainsElements")),
                  std::vector<std::uint32_t>{8});
        try {
            // The start of a valid inverse name is not enough, and the message names the
            // instance's own type, not the supertype that declares the attribute.
            wall.get_inverse("Contained");
            ADD_FAILURE();
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), "Contained not found on IfcWall");
        }
    }
}

TEST(file_query, created_instances_are_found) {
    logger log;
    file model(&streamer_schema(), filetype::spf, "", log);
    const declaration* wall = model.schema()->declaration_by_name("IfcWall");
    const declaration* label = model.schema()->declaration_by_name("IfcLabel");
    // Created out of order on purpose; the query and the written text below must both come out
    // ascending.
    for (int id : {10, 2, 7}) {
        model.create(wall, id);
    }
    // An instance of a defined type gets id 0 even though -1 was passed, and it is not filed under
    // that number: looking up 0 throws.
    const express::base typed = model.create(label, -1);
    EXPECT_EQ(typed.id(), 0u);
    EXPECT_EQ(found_ids(model.instances_by_type(wall)), (std::vector<std::uint32_t>{2, 7, 10}));
    EXPECT_THROW(model.instance_by_id(0), exception);
    const std::string data = data_section(written(model));
    // The label has no line of its own, and each wall is written with nine unset attributes.
    EXPECT_EQ(data, "DATA;\n#2=IFCWALL($,$,$,$,$,$,$,$,$);\n#7=IFCWALL($,$,$,$,$,$,$,$,$);\n"
                    "#10=IFCWALL($,$,$,$,$,$,$,$,$);\nENDSEC;\nEND-ISO-10303-21;\n");
}

} // namespace
} // namespace kestrum::test
