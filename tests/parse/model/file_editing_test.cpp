/*
 * Changes attribute values through handles and checks both the stored value and what is kept
 * beside it: the inverse index and the GlobalId map. Except for the last test, each one reads a
 * short SPF text into a model, writes through set_attribute_value or unset_attribute_value, then
 * looks at the result through getters, look-ups and the log. The steps inside a test build on each
 * other: later expectations count records and map entries left by earlier writes, so moving or
 * dropping a write changes the numbers after it.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "parse/model_fixture.h"
#include "support/same_value.h"

namespace {

using editing_test::ids;
using editing_test::model;

using kestrum::test::same;

// Writes a value by position and again by name, and reads its kind and content back after each
// write. The position and the name must belong to the same attribute, because the kind is read by
// position after the write by name.
template <class T>
void expect_stored(express::base instance, std::size_t i, const std::string& name, const T& value,
                   kestrum::argument_type kind) {
    instance.set_attribute_value(i, value);
    EXPECT_EQ(instance.get_attribute_value(i).type(), kind) << name;
    EXPECT_TRUE(same(static_cast<T>(instance.get_attribute_value(i)), value)) << name;
    // Clears the slot between the two writes. Without this the checks by name would pass on the
    // value left by the write by position.
    instance.set_attribute_value(i, kestrum::blank{});
    instance.set_attribute_value(name, value);
    EXPECT_EQ(instance.get_attribute_value(i).type(), kind) << name << " by name";
    EXPECT_TRUE(same(express::entity(instance).get_value<T>(name), value)) << name << " by name";
}

// Every value kind through the setter by position and by name. The setters do not check values
// against the schema, so one entity's attributes take them all.
TEST(file_editing, every_value_kind_by_position_and_by_name) {
    // The two points serve as targets for the entity references stored below.
    model m("#1=IFCCARTESIANPOINT((0.,0.));\n#2=IFCCARTESIANPOINT((1.,0.));\n");
    express::base s = m->create(m.type("IfcBSplineSurfaceWithKnots"));
    const express::base a = m[1], b = m[2];
    // An enumeration_reference pairs the enumeration's declaration with an index, so the
    // declaration has to come from the model's schema. Here it is IfcKnotType, although the value
    // goes into SurfaceForm.
    const auto* knot = m.type("IfcKnotType")->as_enumeration_type();
    using kestrum::argument_type;
    boost::dynamic_bitset<> bits(std::string("1011"));
    expect_stored(s, 0, "UDegree", 3LL, argument_type::integer);
    expect_stored(s, 1, "VDegree", true, argument_type::boolean);
    expect_stored(s, 4, "UClosed", boost::logic::tribool(boost::logic::indeterminate), argument_type::logical);
    expect_stored(s, 5, "VClosed", 2.5, argument_type::real);
    expect_stored(s, 6, "SelfIntersect", std::string("text"), argument_type::string);
    expect_stored(s, 7, "UMultiplicities", bits, argument_type::binary);
    expect_stored(s, 3, "SurfaceForm", kestrum::enumeration_reference{knot, 1}, argument_type::enumeration);
    expect_stored(s, 8, "VMultiplicities", a, argument_type::entity_instance);
    expect_stored(s, 9, "UKnots", std::vector<long long>{1, 2}, argument_type::aggregate_of_integer);
    expect_stored(s, 10, "VKnots", std::vector<double>{0.5, 1.5}, argument_type::aggregate_of_real);
    expect_stored(s, 11, "KnotSpec", std::vector<std::string>{"x", "y"}, argument_type::aggregate_of_string);
    // Positions 0, 1 and 3 are written again from here on, so an aggregate takes the place of a
    // value of another kind.
    expect_stored(s, 0, "UDegree", std::vector<boost::dynamic_bitset<>>{bits, bits},
                  argument_type::aggregate_of_binary);
    expect_stored(s, 1, "VDegree", std::vector<express::base>{a, b, a}, argument_type::aggregate_of_entity_instance);
    expect_stored(s, 2, "ControlPointsList", std::vector<std::vector<long long>>{{1}, {2, 3}},
                  argument_type::aggregate_of_aggregate_of_integer);
    // The empty inner list must survive the round trip and still count as a list of reals.
    expect_stored(s, 3, "SurfaceForm", std::vector<std::vector<double>>{{1.0}, {}},
                  argument_type::aggregate_of_aggregate_of_real);
    expect_stored(s, 2, "ControlPointsList", std::vector<std::vector<express::base>>{{a, b}, {b}},
                  argument_type::aggregate_of_aggregate_of_entity_instance);
    // A derived value is a state of its own, distinct from NULL, which the next write puts in its
    // place.
    s.set_attribute_value(4, kestrum::derived{});
    EXPECT_EQ(s.get_attribute_value(4).type(), argument_type::derived);
    s.set_attribute_value("UClosed", kestrum::blank{});
    EXPECT_TRUE(s.get_attribute_value(4).isNull());

    // A handle of a subclass is stored as the instance it refers to.
    s.set_attribute_value(8, express::entity(b));
    EXPECT_EQ(static_cast<express::base>(s.get_attribute_value(8)).id(), 2u);
    // One index for each reference to #2: position 1 holds {a, b, a} and gives one, position 2
    // holds {{a, b}, {b}} and gives two, position 8 holds b and gives one. Records from
    // overwritten values, such as the first write by name to position 2, would show up here as
    // extras.
    EXPECT_EQ(m->get_inverse_indices_by_id(2), (std::vector<int>{1, 2, 2, 8}));

    s.set_attribute_value("SelfIntersect", kestrum::blank{});

    // On a NULL attribute the getter with a default returns that default, and the getter without
    // one throws.
    EXPECT_EQ(express::entity(s).get_value<std::string>("SelfIntersect", "default"), "default");
    EXPECT_THROW(express::entity(s).get_value<std::string>("SelfIntersect"), kestrum::exception);
    // Names are matched with their case, so the lowercase spelling is an unknown attribute and
    // throws although the real one exists.
    EXPECT_THROW(express::entity(s).get_value<std::string>("selfintersect"), kestrum::exception);
}

TEST(file_editing, non_finite_reals_are_refused_before_anything_changes) {
    model m("#1=IFCCARTESIANPOINT((1.,2.));\n");
    express::base point = m[1];
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Runs one setter call that must throw with the exact message. The coordinates are compared
    // after the try block, so they are checked whether or not the call threw.
    auto expect_refused = [&](auto set) {
        try {
            set();
            ADD_FAILURE();
        } catch (const kestrum::exception& e) {
            EXPECT_STREQ(e.what(), "Only finite values are allowed");
        }
        EXPECT_EQ(static_cast<std::vector<double>>(point.get_attribute_value(0)), (std::vector<double>{1.0, 2.0}));
    };
    expect_refused([&] { point.set_attribute_value(0, nan); });
    // The bad number comes second, so a setter that stored elements as it checked them would
    // already have replaced 1 and 2 by the time it met infinity.
    expect_refused([&] { point.set_attribute_value(0, std::vector<double>{1.0, inf}); });
    // The same for a nested list and a write by name, with the bad number in the second inner
    // list.
    expect_refused([&] { point.set_attribute_value("Coordinates", std::vector<std::vector<double>>{{1.0}, {-inf}}); });
    // The value is checked before the handle.
    expect_refused([&] { express::base().set_attribute_value(0, nan); });
}

// A position outside the entity is refused before the old value's records or GlobalId entry are
// touched, also positions that a one-byte view would alias onto another attribute.
TEST(file_editing, positions_outside_the_entity_change_nothing) {
    // #20 has six attributes, positions 0 to 5, and refers to #5 twice: once at position 4 and
    // once in the list at position 5.
    model m("#5=IFCBUILDING('1ZIpmTDrP5KvFm5Hy8LfS6',$,$,$,$,$,$,$,$,$,$,$);\n"
            "#20=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,#5,(#5));\n");
    express::base rel = m[20];
    const std::string before = editing_test::data_section(*m.f);
    // 6 is the first position past the end. 260 is 256 + 4, so cut to one byte it would become 4,
    // the slot that holds #5. The -1 wraps round to the largest std::size_t.
    for (std::size_t i : {std::size_t(6), std::size_t(260), std::size_t(256 + 4), std::size_t(-1)}) {
        // Tried with a reference, a text and an unset, because each has different side records to
        // drop or add: inverse records for the reference, none for the text.
        EXPECT_THROW(rel.set_attribute_value(i, m[20]), std::out_of_range) << i;
        EXPECT_THROW(rel.set_attribute_value(i, std::string("x")), std::out_of_range) << i;
        EXPECT_THROW(rel.unset_attribute_value(i), std::out_of_range) << i;
    }
    try {
        rel.set_attribute_value(6, 1LL);
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Index 6 is out of range for storage of size 6");
    }
    // The written text shows that the values are unchanged, but not the index or the map, so those
    // are queried separately below.
    EXPECT_EQ(editing_test::data_section(*m.f), before);
    EXPECT_EQ(ids(m->instances_by_reference(5)), (std::vector<std::uint32_t>{20, 20}));
    EXPECT_EQ(m->instance_by_guid("0gn_Bv3oP7e8RDoNYRN6cS").id(), 20u);
    EXPECT_EQ(m.logged("[error]"), 0u);
}

TEST(file_editing, global_id_map_follows_attribute_zero) {
    model m("#1=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,$,$,$,$,$,$,$);\n"
            "#2=IFCWALL('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,$,$,$,$,$);\n"
            "#3=IFCCARTESIANPOINT((0.,0.));\n");
    express::base wall = m[1];
    const std::string g1 = "3vB2YO$MX4xv5uCqZZG05x", g2 = "1hqIFTRjfV6AWq_bMtnZwI", g3 = "0DWgwt6o1FOx7466fPk$jl";

    // Replacing a GlobalId has to do two things: file the instance under g3 and drop its entry
    // under g1.
    wall.set_attribute_value(0, g3);
    EXPECT_EQ(m->instance_by_guid(g3).id(), 1u);
    EXPECT_THROW(m->instance_by_guid(g1), kestrum::exception);

    // The map already holds g3, but for this same instance, so it must not be taken for a
    // duplicate.
    wall.set_attribute_value("GlobalId", g3);
    EXPECT_EQ(m.logged("Duplicate guid"), 0u) << "its own GlobalId again";
    EXPECT_EQ(m->instance_by_guid(g3).id(), 1u);

    // g2 belongs to #2. The value is still stored in #1, with one warning, but the map keeps #2
    // under g2 and loses g3, which leaves #1 without an entry.
    wall.set_attribute_value(0, g2);
    EXPECT_EQ(m.logged("[warning]"), 1u);
    EXPECT_EQ(m.logged("] Duplicate guid " + g2), 1u);
    EXPECT_EQ(m->instance_by_guid(g2).id(), 2u) << "the instance that had it first keeps the entry";
    EXPECT_THROW(m->instance_by_guid(g3), kestrum::exception);

    // Only attribute 0 of IfcRoot instances is a GlobalId.
    wall.set_attribute_value(2, g1);
    m[3].set_attribute_value(0, std::vector<double>{1.0});
    EXPECT_THROW(m->instance_by_guid(g1), kestrum::exception);

    // The first GlobalId of a new instance replaces NULL and is no error.
    express::base created = m->create(m.type("IfcSlab"));
    // g1 is free again: #1 gave it up in the first step, and storing it as the Name at position 2
    // did not file it. The new instance can take it without a duplicate.
    created.set_attribute_value(0, g1);
    EXPECT_EQ(m->instance_by_guid(g1).id(), created.id());
    EXPECT_EQ(m.logged("[error]"), 0u);

}

// No look-up may return an instance whose GlobalId is gone. Unsetting files nothing; storing NULL
// tries to file it like any GlobalId and logs that it cannot be read as text.
TEST(file_editing, a_global_id_set_to_null_leaves_the_map) {
    model m("#1=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,$,$,$,$,$,$,$);\n"
            "#2=IFCWALL('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,$,$,$,$,$);\n");
    m[1].unset_attribute_value(0);
    EXPECT_THROW(m->instance_by_guid("3vB2YO$MX4xv5uCqZZG05x"), kestrum::exception);
    // The log shows levels in brackets, as in "[error]", so counting the opening bracket shows
    // that nothing was logged at either level.
    EXPECT_EQ(m.logged("["), 0u);

    m[2].set_attribute_value(0, kestrum::blank{});
    EXPECT_THROW(m->instance_by_guid("1hqIFTRjfV6AWq_bMtnZwI"), kestrum::exception);
    EXPECT_EQ(m.logged("[error]"), 1u);
    EXPECT_EQ(m.logged("] Requested type <string> does not match actual type <null> at index 0"), 1u)
        << m.messages.str();
    // Looks into the storage itself: both entries must be gone, not merely hidden from the
    // look-up.
    EXPECT_EQ(std::get<kestrum::impl::in_memory_file_storage>(m->storage).by_guid.size(), 0u);
}

// Passing a C string where a text goes never turns it into a boolean; getters reject types they
// would only reach through a conversion (an int through bool).
template <class Handle>
concept sets_a_boolean_from_a_c_string = requires(Handle h) { h.template set_attribute_value<bool>(0, "x"); };
template <class Handle>
concept reads_a_boolean_with_a_c_string_default = requires(Handle h) { h.template get_value<bool>("Name", "x"); };
// Checked while compiling. In C++ a pointer converts to bool implicitly, so without a constraint
// on the templates a call with "x" would compile and store or return true.
static_assert(!sets_a_boolean_from_a_c_string<express::base>);
static_assert(!reads_a_boolean_with_a_c_string_default<express::entity>);

TEST(file_editing, c_strings_are_texts_and_unknown_names_fail_as_reading_them_does) {
    model m("#1=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,'Wall',$,$,$,$,$,$);\n");
    express::entity wall = m[1];
    // A C string is stored as a text both by position and by name; the getters below read it back
    // as std::string.
    wall.set_attribute_value(2, "Renamed");
    wall.set_attribute_value("Description", "Described");
    EXPECT_EQ(wall.get_value<std::string>("Name"), "Renamed");
    EXPECT_EQ(wall.get_value("Description", "none"), "Described");
    // ObjectType is NULL in the file, so the default comes back, with the value type either
    // deduced from the C string or named.
    EXPECT_EQ(wall.get_value("ObjectType", "none"), "none");
    EXPECT_EQ(wall.get_value<std::string>("ObjectType", "none"), "none");
    // A null pointer is no text, and the setter must refuse it with the library's exception
    // instead of building a string from it.
    EXPECT_THROW(wall.set_attribute_value(2, static_cast<const char*>(nullptr)), kestrum::exception);

    // Getter and setters for an integer, a text, a reference and NULL must all fail in the same
    // way on an unknown name. The last call uses "name", which differs from the real attribute by
    // case alone.
    const std::function<void()> unknown[] = {
        [&] { wall.get("Nope"); },
        [&] { wall.set_attribute_value("Nope", 1LL); },
        [&] { wall.set_attribute_value("Nope", "text"); },
        [&] { wall.set_attribute_value("Nope", express::base(wall)); },
        [&] { wall.set_attribute_value("name", kestrum::blank{}); },
    };
    for (const auto& call : unknown) {
        try {
            call();
            ADD_FAILURE();
        } catch (const kestrum::exception& e) {
            const std::string text = e.what();
            EXPECT_TRUE(text == "Nope not found on IfcWall" || text == "name not found on IfcWall") << text;
        }
    }
    // The refused write of NULL to "name" must not have reached Name.
    EXPECT_EQ(wall.get_value<std::string>("Name"), "Renamed");
}

TEST(file_editing, references_keep_the_inverse_index_exact) {
    model m("#5=IFCBUILDING($,$,$,$,$,$,$,$,$,$,$,$);\n#7=IFCBUILDING($,$,$,$,$,$,$,$,$,$,$,$);\n"
            "#20=IFCRELAGGREGATES($,$,$,$,#5,(#5,#7,#5));\n");
    express::base rel = m[20];
    // Moves position 4 from #5 to #7. #5 keeps its two places in the list, hence {5, 5}, and #7
    // has its list record from reading followed by the new one for position 4.
    rel.set_attribute_value(4, m[7]);
    EXPECT_EQ(m->get_inverse_indices_by_id(5), (std::vector<int>{5, 5}));
    EXPECT_EQ(m->get_inverse_indices_by_id(7), (std::vector<int>{5, 4})) << "the record read first";

    // A handle of a removed instance stores NULL and drops the old record.
    express::base gone = m->create(m.type("IfcBuilding"));
    m->remove_entity(gone);
    rel.set_attribute_value(4, gone);
    EXPECT_TRUE(rel.get_attribute_value(4).isNull());
    EXPECT_EQ(m->get_inverse_indices_by_id(7), (std::vector<int>{5}));
    rel.set_attribute_value(4, express::base());
    EXPECT_TRUE(rel.get_attribute_value(4).isNull());

    // A plain value, NULL or an unset attribute refers to nothing any more.
    rel.set_attribute_value(4, m[5]);
    // Position 4 refers to #5 again for one step; the text then drops that record, so the index
    // for #5 is back to the two from the list.
    rel.set_attribute_value(4, std::string("plain"));
    EXPECT_EQ(m->get_inverse_indices_by_id(5), (std::vector<int>{5, 5}));
    // Clearing the list drops the records of all its members at once, for #5 and #7 alike.
    rel.set_attribute_value(5, kestrum::blank{});
    EXPECT_TRUE(m->instances_by_reference(5).empty());
    EXPECT_TRUE(m->instances_by_reference(7).empty());
    rel.set_attribute_value(5, std::vector<express::base>{m[7]});
    // Unsetting must clean up the index just as storing NULL does.
    rel.unset_attribute_value(5);
    EXPECT_TRUE(m->instances_by_reference(7).empty());
}

TEST(file_editing, a_long_list_changed_in_one_place_touches_one_record_each_way) {
    std::string data;
    // Appended: a literal put in front of a fresh string draws a false -Wrestrict from GCC 12.
    for (int i = 1; i <= 60; ++i) {
        data += '#';
        data += std::to_string(i);
        data += "=IFCBUILDING($,$,$,$,$,$,$,$,$,$,$,$);\n";
    }
    data += "#100=IFCRELAGGREGATES($,$,$,$,#1,(#1,#2,#3,#4,#5,#6,#7,#8,#9,#10));\n"
            "#101=IFCRELCONTAINEDINSPATIALSTRUCTURE($,$,$,$,(#11,#12,#13,#14,#15,#16,#17,#18,#19,#20,#21,#22),#1);\n";
    model m(data);
    // Taken by reference, so that the counters read below follow the edits made through the
    // handle.
    auto& index = std::get<kestrum::impl::in_memory_file_storage>(m->storage).inverses;
    index.sort();
    express::base rel = m[100];
    std::vector<express::base> list = rel.get_attribute_value(5);
    // Entry 4 counts from zero and is #5, so the new list differs from the stored one in a single
    // place.
    list[4] = m[50];
    const std::size_t tombstones = index.tombstones, pending = index.pending_count;
    rel.set_attribute_value(5, list);
    // One record dropped for #5 and one added for #50. Rewriting the whole list of ten would have
    // moved each counter by ten.
    EXPECT_EQ(index.tombstones, tombstones + 1);
    EXPECT_EQ(index.pending_count, pending + 1);
    EXPECT_TRUE(m->instances_by_reference(5).empty());
    EXPECT_EQ(ids(m->instances_by_reference(50)), (std::vector<std::uint32_t>{100}));

    // Lengths more than three times apart are rewritten in full.
    rel.set_attribute_value(5, std::vector<express::base>{m[1], m[2]});
    rel.set_attribute_value(5, std::vector<express::base>{m[1], m[2], m[3], m[4], m[5], m[6], m[7]});
    // #1 is referred to from position 4 of #100, position 5 of #101 and the new list at position 5
    // of #100. A full rewrite must leave exactly one record for each.
    EXPECT_EQ(m->get_inverse_indices_by_id(1), (std::vector<int>{4, 5, 5}));
    EXPECT_EQ(m->get_inverse_indices_by_id(7), (std::vector<int>{5}));
}

TEST(file_editing, instances_outside_a_file_are_only_stored) {
    const auto& schema = editing_test::test_schema();
    // The null pointer stands where the owning file would be, and the six empty slots match the
    // attributes of IfcRelAggregates.
    auto record = std::make_shared<kestrum::instance_data>(nullptr, schema.declaration_by_name("IfcRelAggregates"), 1,
                                                           variant_array(6));
    express::base loose(record);
    loose.set_attribute_value(0, std::string("0gn_Bv3oP7e8RDoNYRN6cS"));
    // The instance refers to itself. With no file there is no inverse index to update, nor a
    // GlobalId map for the write before it, and neither write may fail for that.
    loose.set_attribute_value(4, loose);
    EXPECT_EQ(static_cast<std::string>(loose.get_attribute_value(0)), "0gn_Bv3oP7e8RDoNYRN6cS");
    // The range check depends on the size of the storage alone, so it holds without a file too.
    EXPECT_THROW(loose.set_attribute_value(6, 1LL), std::out_of_range);
}

} // namespace
