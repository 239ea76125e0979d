// References held inside typed values, and references that lead nowhere.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "parse/model_fixture.h"
#include "support/temp_directory.h"

namespace {

using editing_test::data_section;
using editing_test::ids;
using editing_test::line_of;
using editing_test::written;
using editing_test::model;

// #1 and #4 are property sets that #2 relates to #3 through a set written as a typed value.
const char* const property_sets =
    "#1=IFCPROPERTYSET('3vB2YO$MX4xv5uCqZZG05x',$,'A',$,());\n"
    "#2=IFCRELDEFINESBYPROPERTIES('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,(#3),IFCPROPERTYSETDEFINITIONSET((#1,#4)));\n"
    "#3=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,$,$,$,$,$,$,$);\n"
    "#4=IFCPROPERTYSET('2kfYGWBpn4bAh3Vc$vFVkb',$,'B',$,());\n";

// One model passes through four states in turn: as read, rebuilt, with the attribute blanked, and
// with a new typed value that a plain reference then replaces. Each step starts from the records
// the one before left, so the order matters.
TEST(typed_value_references, are_recorded_followed_and_rebuilt_like_any_reference) {
    model m(property_sets);
    EXPECT_EQ(ids(m->instances_by_reference(1)), (std::vector<std::uint32_t>{2}));
    // The index names the attribute of #2 that leads to #4, not the place inside the list: #4
    // comes second in (#1,#4), yet the record says 5, the typed value's position counted from 0.
    EXPECT_EQ(m->get_inverse_indices_by_id(4), (std::vector<int>{5}));
    const express::entity set = m[1];
    EXPECT_EQ(ids(set.get_inverse("DefinesOccurrence")), (std::vector<std::uint32_t>{2}));

    // A rebuild finds what the reader recorded.
    m->build_inverses();
    EXPECT_EQ(ids(m->instances_by_reference(1)), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(m->get_inverse_indices_by_id(4), (std::vector<int>{5}));

    // Overwriting the typed value takes its references' records with it.
    m[2].set_attribute_value(5, kestrum::blank{});
    EXPECT_TRUE(m->instances_by_reference(1).empty());
    EXPECT_TRUE(m->instances_by_reference(4).empty());

    // Storing a typed value records what it holds, nested typed values entered.
    express::base inner = m->create(m.type("IfcPropertySetDefinitionSet"));
    inner.set_attribute_value(0, std::vector<express::base>{m[1], m[4]});
    express::base outer = m->create(m.type("IfcPropertySetDefinitionSet"));
    outer.set_attribute_value(0, std::vector<express::base>{inner});
    // #2 holds outer, outer holds inner, and inner holds #1 and #4. Two levels down, both still
    // count as referred to by #2 at attribute 5.
    m[2].set_attribute_value(5, outer);
    EXPECT_EQ(ids(m->instances_by_reference(1)), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(m->get_inverse_indices_by_id(4), (std::vector<int>{5}));
    // #4 is referred to before and after this, first through the typed value and then directly. A
    // result of {5}, neither doubled nor empty, shows that the old record went and the new one
    // came; #1, reached through the old value alone, loses its record.
    m[2].set_attribute_value("RelatingPropertyDefinition", m[4]);
    EXPECT_TRUE(m->instances_by_reference(1).empty());
    EXPECT_EQ(m->get_inverse_indices_by_id(4), (std::vector<int>{5}));
}

TEST(typed_value_references, a_copy_refers_through_its_typed_value_as_the_original_does) {
    model source(property_sets);
    model target(editing_test::test_schema());
    const express::base copy = target->add_entity(source[2]);
    const express::base typed = express::entity(copy).get_value<express::base>("RelatingPropertyDefinition");
    const std::vector<express::base> sets = typed.get_attribute_value(0);
    ASSERT_EQ(sets.size(), 2u);
    const express::entity copied_set = sets.front();
    EXPECT_EQ(copied_set.get_value<std::string>("Name"), "A");
    // The copy is compared by the id it has in target, which need not be 2.
    EXPECT_EQ(ids(copied_set.get_inverse("DefinesOccurrence")), (std::vector<std::uint32_t>{copy.id()}));
    target->remove_entity(copied_set);
    // With the copy of 'A' gone, the reference right after the double parenthesis is to the copy
    // of 'B': the list was pruned, not emptied.
    EXPECT_NE(written(*target.f).find("IFCPROPERTYSETDEFINITIONSET((#"), std::string::npos);
}

TEST(typed_value_references, removal_prunes_typed_values_and_the_model_stays_writable) {
    struct row {
        std::vector<int> removed;
        std::string line;
    };
    // Starting from (#1,#4), removing 1 leaves (#4), and removing 1 and then 4 leaves ().
    const row rows[] = {
        {{1}, "#2=IFCRELDEFINESBYPROPERTIES('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,(#3),IFCPROPERTYSETDEFINITIONSET((#4)));"},
        // The attribute is mandatory: the typed value stays with an empty set.
        {{1, 4}, "#2=IFCRELDEFINESBYPROPERTIES('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,(#3),IFCPROPERTYSETDEFINITIONSET(()));"},
    };
    for (const bool batch : {false, true}) {
        for (const row& r : rows) {
            model m(property_sets);
            m->batch_mode = batch;
            for (int id : r.removed) {
                m->remove_entity(m[id]);
            }
            // Called in both modes before anything is checked, so that one expected line serves
            // for single and batched removals.
            m->unbatch();
            const std::string text = written(*m.f);
            EXPECT_EQ(line_of(data_section(*m.f), 2), r.line) << batch;
            // This keyword closes a STEP file, so finding it shows that writing got past the
            // pruned typed value to the end.
            EXPECT_NE(text.find("END-ISO-10303-21;"), std::string::npos);
            for (int id : r.removed) {
                EXPECT_TRUE(m->instances_by_reference(id).empty());
            }
            // The text reads back as it was written.
            model again(text, true);
            EXPECT_EQ(again->status, 0);
            EXPECT_EQ(written(*again.f), text);
            EXPECT_EQ(m.logged("["), 0u) << m.messages.str();
        }
    }
}

TEST(typed_value_references, a_typed_value_left_wrapping_nothing_goes_like_the_reference) {
    model m(property_sets);
    express::base only = m->create(m.type("IfcPropertySetDefinitionSet"));
    only.set_attribute_value(0, std::vector<express::base>{m[1]});
    express::base wrapper = m->create(m.type("IfcPropertySetDefinitionSet"));
    wrapper.set_attribute_value(0, std::vector<express::base>{only, m[4]});
    m[2].set_attribute_value(5, wrapper);
    // #1's typed value empties and stays inside the outer set, which keeps #4.
    m->remove_entity(m[1]);
    EXPECT_EQ(line_of(data_section(*m.f), 2),
              "#2=IFCRELDEFINESBYPROPERTIES('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,(#3),"
              "IFCPROPERTYSETDEFINITIONSET((IFCPROPERTYSETDEFINITIONSET(()),#4)));");
    // #4 sits beside the emptied set, and its record must outlive the pruning of its neighbour.
    EXPECT_EQ(m->get_inverse_indices_by_id(4), (std::vector<int>{5}));
}

TEST(typed_value_references, references_to_no_instance_leave_no_record) {
    // #99 is never defined and #1 is passed over with its type.
    const std::string data = "#1=IFCBUILDING('1ZIpmTDrP5KvFm5Hy8LfS6',$,$,$,$,$,$,$,$,$,$,$);\n"
                             "#2=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,#99,(#1,#3,#99));\n"
                             "#3=IFCSITE('2kfYGWBpn4bAh3Vc$vFVkb',$,$,$,$,$,$,$,$,$,$,$,$,$);\n";
    const kestrum::test::temp_directory folder;
    const std::string path = folder.write("model.ifc", editing_test::step_text(data)).string();
    for (const bool lazy : {false, true}) {
        // #1 is in the text but is not loaded, while #99 is not even in the text. #2 names #99
        // twice, once as attribute 4 and once inside the list.
        editing_test::file_model opened(path, "IfcBuilding", lazy);
        kestrum::file& f = opened.f;
        ASSERT_EQ(f.status, 0) << opened.messages.str();
        EXPECT_TRUE(f.instances_by_reference(99).empty()) << lazy;
        EXPECT_TRUE(f.instances_by_reference(1).empty()) << lazy;
        // #3 stands in the same list as #1 and #99, so its record shows that the list was followed
        // and that the two empty results come from the absent instances.
        EXPECT_EQ(ids(f.instances_by_reference(3)), (std::vector<std::uint32_t>{2}));

        // With the referencing instance gone, the names are free for new instances.
        f.remove_entity(f.instance_by_id(2));
        const kestrum::declaration* wall = f.schema()->declaration_by_name("IfcWall");
        // The walls take the very ids that #2 used to name. A record left under 1 or 99 would make
        // a new wall look referred to by an instance that no longer exists.
        f.create(wall, 1);
        f.create(wall, 99);
        EXPECT_TRUE(f.instances_by_reference(1).empty());
        EXPECT_TRUE(f.instances_by_reference(99).empty());
        EXPECT_TRUE(f.instances_by_reference(3).empty());
    }
}

TEST(typed_value_references, typed_values_no_slot_holds_are_freed) {
    model m(property_sets);
    auto& store = std::get<kestrum::impl::in_memory_file_storage>(m->storage);
    const kestrum::declaration* label = m.type("IfcLabel");
    const kestrum::declaration* set = m.type("IfcPropertySetDefinitionSet");
    const kestrum::declaration* rel = m.type("IfcRelDefinesByProperties");
    // A typed value may sit in either container, so the sizes are added. The sum is 1 although the
    // model has four numbered instances, so it can serve as the count of typed values.
    const std::size_t read = store.instances.size() + store.by_identity.size();
    ASSERT_EQ(read, 1u);

    // A typed value held twice stays until its last holder lets go.
    express::base shared = m->create(set);
    // This replaces the typed value read with #2. Blanking the slot later leaves #3 as the last
    // holder, and removing #3 frees the value. The handle itself keeps nothing alive, so it can
    // expire while still in scope.
    m[2].set_attribute_value(5, shared);
    m[3].set_attribute_value(2, shared);
    m[2].set_attribute_value(5, kestrum::blank{});
    EXPECT_FALSE(shared.expired());
    m->remove_entity(m[3]);
    EXPECT_TRUE(shared.expired());

    // Made and removed many times over, the model keeps no typed value of what it let go.
    for (int round = 0; round < 200; ++round) {
        express::base made = m->create(rel);
        express::base name = m->create(label);
        name.set_attribute_value(0, "name");
        made.set_attribute_value(2, name);
        express::base nested = m->create(set);
        express::base holder = m->create(set);
        nested.set_attribute_value(0, std::vector<express::base>{m[1]});
        holder.set_attribute_value(0, std::vector<express::base>{nested, m[4]});
        // Slot 5 is the one holder of this set, which in turn is the one holder of nested, so
        // replacing it frees both. #1 and #4 are merely referred to and stay for the next round.
        made.set_attribute_value(5, holder);
        // Replaced typed values go at once.
        made.set_attribute_value(5, m->create(set));
        EXPECT_TRUE(holder.expired() && nested.expired());
        // A failed EXPECT_TRUE lets the test run on, so the handle is checked again here: once
        // holder has expired, the slot is given an empty handle instead.
        made.set_attribute_value(5, holder.expired() ? express::base() : holder);
        m->remove_entity(made);
        // No other value ever replaced this one in its slot; it goes because the instance holding
        // it was removed.
        EXPECT_TRUE(name.expired());
    }
    // The bound is not an equality because the typed value read with #2 was itself replaced above.
    // One value left behind per round would bring the sum to at least 200.
    EXPECT_LE(store.instances.size() + store.by_identity.size(), read);
    // By now #2's slot is blank and #3 and the instances made in the loop are removed, so an entry
    // here would speak for a holder that has let go.
    EXPECT_TRUE(store.typed_value_holders.empty());
}

} // namespace
