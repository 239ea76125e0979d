/*
 * Tests the records of which instance refers to which, and at which attribute position, together
 * with the queries that read them. Fixed cases pin down order, repeats, filters, behaviour without
 * storage and rebuilding. A randomised test then edits one model over many steps, and after an
 * edit compares the query results with references collected afresh by reading the attributes. That
 * scan does not use the records under test, so the two can disagree when upkeep goes wrong. The
 * edited model is also written out and read again.
 */
#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "parse/model_fixture.h"
#include "support/temp_directory.h"

namespace {

using editing_test::ids;
using editing_test::model;
using editing_test::written;

TEST(file_references, queries_per_reference_occurrence) {
    model m("#5=IFCBUILDING('1ZIpmTDrP5KvFm5Hy8LfS6',$,$,$,$,$,$,$,$,$,$,$);\n"
            "#6=IFCSITE('2kfYGWBpn4bAh3Vc$vFVkb',$,$,$,$,$,$,$,$,$,$,$,$,$);\n"
            "#20=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,#5,(#5,#6,#5));\n"
            "#21=IFCRELCONTAINEDINSPATIALSTRUCTURE('2TnxZkTXT08eDuMuhUUFNy',$,$,$,(#6),#5);\n");
    // By referencing entity (schema order), then position, then referencing id.
    EXPECT_EQ(ids(m->instances_by_reference(5)), (std::vector<std::uint32_t>{20, 20, 20, 21}));
    // Runs parallel to the list above: #20 refers to #5 once at attribute 4 and twice at 5, and
    // #21 once at 5.
    EXPECT_EQ(m->get_inverse_indices_by_id(5), (std::vector<int>{4, 5, 5, 5}));
    // Counts referencing instances, not occurrences: the four references come from #20 and #21
    // only.
    EXPECT_EQ(m->get_total_inverses(5), 2u);
    EXPECT_EQ(ids(m->get_inverse(5, nullptr, -1)), ids(m->instances_by_reference(5)));

    struct row {
        const char* entity;
        // -1 stands for any position.
        int position;
        std::vector<std::uint32_t> expected;
    };
    // Filters accept subtypes. IfcRelationship at position 5 takes in both relationships but
    // leaves out the reference at position 4, which gives 20, 20, 21.
    const row rows[] = {
        {"IfcRelAggregates", 4, {20}},       {"IfcRelAggregates", -1, {20, 20, 20}},
        {"IfcRelDecomposes", 4, {20}},       {"IfcRelationship", 5, {20, 20, 21}},
        {"IfcRelDefinesByProperties", 4, {}}, {"IfcRelAggregates", 3, {}},
    };
    for (const row& r : rows) {
        EXPECT_EQ(ids(m->get_inverse(5, m.type(r.entity), r.position)), r.expected) << r.entity << " " << r.position;
    }
    // IfcLabel is a defined type and no entity; as a filter it matches nothing and does not throw.
    EXPECT_TRUE(m->get_inverse(5, m.type("IfcLabel"), 4).empty());

    // The named inverse attributes resolve through the same query.
    const express::entity building = m[5];
    // IsDecomposedBy looks at attribute 4 of the aggregation, where #5 stands once, and Decomposes
    // at attribute 5, where it stands twice.
    EXPECT_EQ(ids(building.get_inverse("IsDecomposedBy")), (std::vector<std::uint32_t>{20}));
    EXPECT_EQ(ids(building.get_inverse("Decomposes")), (std::vector<std::uint32_t>{20, 20}));
    // Inverse attribute names are matched with their case.
    EXPECT_THROW(building.get_inverse("isdecomposedby"), kestrum::exception);

    std::vector<unsigned> visited;
    // A callback that returns false ends the walk and makes the call return false. The size is 1
    // after the first visit, so the walk goes on; it is 2 after the second, so it stops. Both
    // visits report #20, because the walk goes by occurrence.
    EXPECT_FALSE(m->all_referencing_instances(5, [&](unsigned id) {
        visited.push_back(id);
        return visited.size() < 2;
    }));
    EXPECT_EQ(visited, (std::vector<unsigned>{20, 20}));
    EXPECT_TRUE(m->all_referencing_instances(6, [](unsigned) { return true; }));
    // A number that no instance has and nothing refers to gives empty results, not an exception.
    EXPECT_TRUE(m->instances_by_reference(99).empty());
    EXPECT_EQ(m->get_total_inverses(99), 0u);

    // A reference added after reading comes after the ones read, with its position alongside.
    express::base added = m->create(m.type("IfcRelAggregates"));
    added.set_attribute_value(4, m[5]);
    // In schema order the new aggregation would stand next to #20, ahead of #21, but references
    // added later are appended. Its id is taken from the handle because the model chose it.
    EXPECT_EQ(ids(m->instances_by_reference(5)), (std::vector<std::uint32_t>{20, 20, 20, 21, added.id()}));
    EXPECT_EQ(m->get_inverse_indices_by_id(5), (std::vector<int>{4, 5, 5, 5, 4}));
}

TEST(file_references, without_storage) {
    kestrum::logger log;
    kestrum::file f(kestrum::uninitialized_tag{}, log);
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type to deduce.
    for (auto query : {+[](kestrum::file& x) { x.instances_by_reference(1); },
                       +[](kestrum::file& x) { x.get_inverse(1, nullptr, -1); },
                       +[](kestrum::file& x) { x.get_inverse_indices_by_id(1); },
                       +[](kestrum::file& x) { x.all_referencing_instances(1, [](unsigned) { return true; }); }}) {
        try {
            query(f);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Storage not initialized");
        }
    }
    // These calls do not throw without storage. get_inverse does both: with a null declaration it
    // throws as above, and with an entity as filter it returns an empty list.
    EXPECT_EQ(f.get_total_inverses(1), 0u);
    EXPECT_TRUE(f.get_inverse(1, editing_test::test_schema().declaration_by_name("IfcRelAggregates"), 4).empty());
    // Nothing is compared here; an exception from either call would fail the test.
    f.build_inverses();
    f.reset_identity_cache();
}

TEST(file_references, rebuilding_never_doubles_records) {
    model m("#5=IFCBUILDING('1ZIpmTDrP5KvFm5Hy8LfS6',$,$,$,$,$,$,$,$,$,$,$);\n"
            "#20=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,#5,(#5,#5));\n");
    const auto before = m->get_inverse_indices_by_id(5);
    // One reference at attribute 4 and two at 5. Without this check, two equally empty lists would
    // pass the comparison below.
    ASSERT_EQ(before.size(), 3u);
    m->build_inverses();
    EXPECT_EQ(m->get_inverse_indices_by_id(5), before);
    // Rebuilding a single instance has to replace its records too, and the second call shows that
    // repeating it adds nothing.
    m->build_inverses_(m[20]);
    m->build_inverses_(m[20]);
    EXPECT_EQ(ids(m->instances_by_reference(5)), (std::vector<std::uint32_t>{20, 20, 20}));
}

// Every reference of every instance, found by reading each attribute through the read view and
// entering typed values: referenced id -> sorted (referencing id, position, referencing entity).
using occurrence = std::tuple<std::uint32_t, int, const kestrum::declaration*>;

// Typed values are opened and not reported: their content is attribute 0, which may hold further
// typed values, hence the recursion. Only entity instances and expired handles reach out. The
// result goes through a parameter because ASSERT macros need a function that returns void.
void references_in(const kestrum::attribute_value& value, std::vector<express::base>& out, int depth = 0) {
    std::vector<express::base> held;
    switch (value.type()) {
    case kestrum::argument_type::entity_instance:
        held.push_back(value);
        break;
    case kestrum::argument_type::aggregate_of_entity_instance:
        held = static_cast<std::vector<express::base>>(value);
        break;
    case kestrum::argument_type::aggregate_of_aggregate_of_entity_instance:
        for (const auto& inner : static_cast<std::vector<std::vector<express::base>>>(value)) {
            held.insert(held.end(), inner.begin(), inner.end());
        }
        break;
    // Numbers, strings and unset attributes hold no references.
    default:
        break;
    }
    for (const express::base& h : held) {
        // The expiry test has to come first, so that declaration() is not called on a handle whose
        // instance was removed. Expired handles are passed on, and scan_references reports them.
        if (!h.expired() && !h.declaration()->as_entity()) {
            // Bounds the recursion should typed values ever contain each other in a circle.
            ASSERT_LT(depth, 8);
            references_in(h.get_attribute_value(0), out, depth + 1);
        } else {
            out.push_back(h);
        }
    }
}

std::map<std::uint32_t, std::vector<occurrence>> scan_references(kestrum::file& f) {
    std::map<std::uint32_t, std::vector<occurrence>> result;
    auto& store = std::get<kestrum::impl::in_memory_file_storage>(f.storage);
    for (const auto& [id, record] : store.by_id) {
        const express::base instance(record);
        // Relies on by_id holding entity instances only. Typed values are reached through the
        // attributes that hold them.
        const kestrum::entity* ent = instance.declaration()->as_entity();
        for (std::size_t i = 0; i < ent->attribute_count(); ++i) {
            std::vector<express::base> referenced;
            references_in(instance.get_attribute_value(i), referenced);
            for (const express::base& r : referenced) {
                EXPECT_FALSE(r.expired()) << "#" << id << " refers to a removed instance at " << i;
                if (!r.expired()) {
                    // The record names the entity instance and its own attribute, however deep the
                    // reference sits. In the fixture below, #17 inside the typed value of #18
                    // counts as a reference from #18 at position 5.
                    result[r.id()].emplace_back(id, static_cast<int>(i), ent);
                }
            }
        }
    }
    for (auto& [id, list] : result) {
        // Tuples compare by id and position first; equal ids mean the same declaration, so the
        // order of the pointers has no influence.
        std::sort(list.begin(), list.end());
    }
    return result;
}

void expect_inverses_match_a_scan(kestrum::file& f, const std::vector<const kestrum::declaration*>& filters,
                                  const std::string& step) {
    // Taken anew on each call, since the edit just made may have changed any attribute.
    const auto expected = scan_references(f);
    auto& store = std::get<kestrum::impl::in_memory_file_storage>(f.storage);
    // Instances nobody refers to are included as well, because leftover records would show up
    // there.
    std::set<std::uint32_t> all_ids;
    for (const auto& [id, record] : store.by_id) {
        all_ids.insert(id);
    }
    for (const auto& [id, list] : expected) {
        all_ids.insert(id);
    }
    // Names that no instance has (any more) too: they must have no records.
    for (std::uint32_t id : {98u, 99u, 30u}) {
        all_ids.insert(id);
    }
    for (std::uint32_t id : all_ids) {
        const auto found = expected.find(id);
        const std::vector<occurrence> want = found == expected.end() ? std::vector<occurrence>() : found->second;
        const std::vector<express::base> referencing = f.instances_by_reference(static_cast<int>(id));
        const std::vector<int> positions = f.get_inverse_indices_by_id(static_cast<int>(id));
        // The two lists are read with one index below, so a difference in length has to stop the
        // check here.
        ASSERT_EQ(referencing.size(), positions.size()) << step;
        std::vector<occurrence> got;
        std::set<std::uint32_t> distinct;
        for (std::size_t k = 0; k < referencing.size(); ++k) {
            got.emplace_back(referencing[k].id(), positions[k], referencing[k].declaration());
            distinct.insert(referencing[k].id());
        }
        // Only content is compared, since edits leave the records in another order than a scan
        // finds them. The order after reading is covered by queries_per_reference_occurrence.
        std::sort(got.begin(), got.end());
        ASSERT_EQ(got, want) << step << ": references to #" << id;
        EXPECT_EQ(f.get_total_inverses(static_cast<int>(id)), distinct.size()) << step;
        std::size_t visits = 0;
        // The comma expression counts the visit and returns true, so the walk goes through to the
        // end.
        f.all_referencing_instances(static_cast<int>(id), [&](unsigned) { return ++visits, true; });
        EXPECT_EQ(visits, want.size()) << step;
        for (const kestrum::declaration* filter : filters) {
            // -1 accepts any position, while 4 and 5 are where the relationships in the fixture
            // hold their references.
            for (int position : {-1, 4, 5}) {
                std::vector<std::uint32_t> filtered;
                // want is sorted by referencing id, so filtered comes out sorted and only answer
                // needs sorting.
                for (const auto& [from, at, type] : want) {
                    if (type->is(*filter) && (position == -1 || at == position)) {
                        filtered.push_back(from);
                    }
                }
                std::vector<std::uint32_t> answer = ids(f.get_inverse(static_cast<int>(id), filter, position));
                std::sort(answer.begin(), answer.end());
                ASSERT_EQ(answer, filtered) << step << ": " << filter->name() << " at " << position << " of #" << id;
            }
        }
    }
}

// The model's text is complete and reads back into the same instances. (Values stored where the
// schema expects another kind may read back normalised, so the texts are not compared.)
void expect_written_text_reads_back(kestrum::file& f, const std::string& step) {
    const std::string text = written(f);
    ASSERT_NE(text.find("END-ISO-10303-21;"), std::string::npos) << step;
    model again(text, true);
    ASSERT_EQ(again->status, 0) << step << "\n" << again.messages.str();
    const auto& store = std::get<kestrum::impl::in_memory_file_storage>(f.storage);
    // With equal counts, finding each id of the first model in the second shows that the two sets
    // of ids are the same.
    ASSERT_EQ(std::get<kestrum::impl::in_memory_file_storage>(again->storage).by_id.size(), store.by_id.size()) << step;
    for (const auto& [id, record] : store.by_id) {
        // Declarations are compared by address, which works because both models share the same
        // schema objects.
        ASSERT_EQ(again[static_cast<int>(id)].declaration(), record->declaration()) << step << ": #" << id;
    }
}

// References of every kind: a typed value that holds references (#18), a name no instance has
// (#98, #99), and instances of a type the read passes over (IfcSite, #21).
const char* const random_edit_fixture =
    "#13=IFCRELAGGREGATES($,$,$,$,#1,(#2,#3,#3,#21));\n"
    "#14=IFCRELCONTAINEDINSPATIALSTRUCTURE($,$,$,$,(#4,#5,#99),#1);\n"
    "#15=IFCLOCALPLACEMENT(#16,$);\n#16=IFCLOCALPLACEMENT($,$);\n"
    "#17=IFCPROPERTYSET($,$,$,$,());\n"
    "#18=IFCRELDEFINESBYPROPERTIES($,$,$,$,(#2,#99),IFCPROPERTYSETDEFINITIONSET((#17,#20,#21)));\n"
    "#19=IFCRELAGGREGATES($,$,$,$,#98,(#20,#17));\n"
    "#20=IFCPROPERTYSET($,$,$,$,());\n"
    "#21=IFCSITE($,$,$,$,$,$,$,$,$,$,$,$,$,$);\n";

// Edits, removals and batch removals in random order, on a model read in full and on one indexed
// lazily; after each step every inverse query must agree with a scan of all attributes, and the
// model must write a text that reads back.
class random_edits : public ::testing::TestWithParam<bool> {};

TEST_P(random_edits, keep_inverse_queries_equal_to_a_scan_and_the_model_writable) {
    std::string data;
    // Twelve buildings without references of their own, to serve as targets. The fixture's
    // instances follow from #13, and its references point back into this range.
    for (int i = 1; i <= 12; ++i) {
        data += "#" + std::to_string(i) + "=IFCBUILDING($,$,$,$,$,$,$,$,$,$,$,$);\n";
    }
    data += random_edit_fixture;
    const kestrum::test::temp_directory folder;
    const std::string path = folder.write("model.ifc", editing_test::step_text(data)).string();
    // IfcSite is the type the read passes over, so references to #21 have to vanish; the test
    // parameter chooses lazy indexing.
    editing_test::file_model opened(path, "IfcSite", GetParam());
    kestrum::file& f = opened.f;
    ASSERT_EQ(f.status, 0) << opened.messages.str();
    const auto type = [&](const char* name) { return f.schema()->declaration_by_name(name); };

    const std::vector<const kestrum::declaration*> kinds = {
        type("IfcRelAggregates"), type("IfcRelContainedInSpatialStructure"), type("IfcLocalPlacement"),
        type("IfcBSplineSurfaceWithKnots"), type("IfcBuilding"), type("IfcPropertySet"),
        type("IfcRelDefinesByProperties")};
    // Three supertypes and one concrete entity, so that the filters are tried both through
    // inheritance and on an exact type.
    const std::vector<const kestrum::declaration*> filters = {type("IfcRelationship"), type("IfcRelAggregates"),
                                                              type("IfcObjectPlacement"), type("IfcRoot")};
    const kestrum::declaration* typed_set = type("IfcPropertySetDefinitionSet");
    // The fixed seed gives the same edits on each run, so a failing step can be reached again by
    // its number.
    std::mt19937 random(7);
    // n must not be zero. The calls below keep to that by adding 1 to a maximum or by drawing from
    // lists that are not empty.
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto instances = [&] {
        std::vector<express::base> all;
        for (const auto& [id, record] : std::get<kestrum::impl::in_memory_file_storage>(f.storage).by_id) {
            all.emplace_back(record);
        }
        // Sorted so that a drawn index means the same instance whatever order by_id is iterated
        // in.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.id() < b.id(); });
        return all;
    };
    auto some = [&](const std::vector<express::base>& all, std::size_t most) {
        // Between zero and most entries, each drawn on its own, so the same instance may appear
        // several times.
        std::vector<express::base> list(pick(most + 1));
        for (auto& e : list) {
            e = all[pick(all.size())];
        }
        return list;
    };
    // A typed value holding references, sometimes inside another typed value.
    auto typed_value = [&](const std::vector<express::base>& all) {
        express::base made = f.create(typed_set);
        made.set_attribute_value(0, some(all, 3));
        if (pick(3) == 0) {
            express::base outer = f.create(typed_set);
            std::vector<express::base> list = some(all, 2);
            // Adding 1 to the size makes the end of the list a possible place as well.
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(pick(list.size() + 1)), made);
            outer.set_attribute_value(0, list);
            return outer;
        }
        return made;
    };
    // Positions 0 to 5 take any value: the setters do not check them against the schema.
    auto position = [&](const express::base& e) {
        // For an IfcLocalPlacement, which has two attributes, the minimum of 6 and 2 leaves
        // positions 0 and 1.
        return pick(std::min<std::size_t>(6, e.declaration()->as_entity()->attribute_count()));
    };

    // Checked before any edit, so that a fault in reading is not blamed on the first step.
    expect_inverses_match_a_scan(f, filters, "after opening");
    // A failed ASSERT in a helper leaves only that helper, so the loop has to ask for fatal
    // failures itself.
    for (int step = 0; step < 400 && !HasFatalFailure(); ++step) {
        std::vector<express::base> all = instances();
        // Removals shrink the model. Below eight instances a step only adds one and skips the
        // checks, which keeps enough instances to draw from.
        if (all.size() < 8) {
            f.create(kinds[pick(kinds.size())]);
            continue;
        }
        express::base target = all[pick(all.size())];
        const std::size_t i = position(target);
        const std::size_t action = pick(14);
        // Put together before the edit, because afterwards the target may have been removed and
        // could not be asked for its id.
        std::string what = "step " + std::to_string(step) + " action " + std::to_string(action) + " on #" +
                           std::to_string(target.id()) + " at " + std::to_string(i);
        switch (action) {
        case 0:
            // The drawn instance may be the target itself, so self-references are covered.
            target.set_attribute_value(i, all[pick(all.size())]);
            break;
        case 1:
            target.set_attribute_value(i, some(all, 8));
            break;
        case 2: {
            // A long list changed in one place: the upkeep works on the difference.
            std::vector<express::base> list = some(all, 2);
            // Nine entries on top of at most two make a list of 9 to 11, about a quarter of them
            // typed values.
            for (int k = 0; k < 9; ++k) {
                list.push_back(pick(4) == 0 ? typed_value(all) : all[pick(all.size())]);
            }
            target.set_attribute_value(i, list);
            // Replaces one entry, then moves all entries one place to the left: nearly the same
            // references, but each at a new place in the list.
            list[pick(list.size())] = all[pick(all.size())];
            std::rotate(list.begin(), list.begin() + 1, list.end());
            target.set_attribute_value(i, list);
            break;
        }
        case 3:
            // Produces the list of lists that references_in handles in a branch of its own.
            target.set_attribute_value(i, std::vector<std::vector<express::base>>{some(all, 3), some(all, 3)});
            break;
        case 4:
            // Storing a blank and unsetting the attribute are separate calls, and both must drop
            // the records of what was held before.
            target.set_attribute_value(i, kestrum::blank{});
            break;
        case 5:
            target.unset_attribute_value(i);
            break;
        case 6:
            target.set_attribute_value(i, "plain");
            break;
        case 7:
            // Other attributes may still hold the target. The scan fails if one of them is left
            // with an expired handle.
            f.remove_entity(target);
            break;
        case 8: {
            f.batch_mode = true;
            // The bound is drawn again on each pass: the first always runs, the third needs a 2,
            // and a fourth is impossible, so one to three removals are made.
            for (std::size_t k = 0; k < 1 + pick(3); ++k) {
                f.remove_entity(all[pick(all.size())]);
            }
            // Ends the batch before the checks below look at the model.
            f.unbatch();
            break;
        }
        case 9:
            f.create(kinds[pick(kinds.size())]);
            break;
        case 10:
            // Nothing was edited, so rebuilding this one instance must leave the query results as
            // they were.
            f.build_inverses_(target);
            break;
        // Two numbers for one action, so typed values come up twice as often as most other edits.
        case 11:
        case 12:
            target.set_attribute_value(i, typed_value(all));
            break;
        default:
            // Only action 13 gets here. One time in four it rebuilds all records, otherwise it
            // overwrites the attribute with a number, which must remove the references it held.
            if (pick(4) == 0) {
                f.build_inverses();
            } else {
                target.set_attribute_value(i, 2.5);
            }
            break;
        }
        expect_inverses_match_a_scan(f, filters, what);
        expect_written_text_reads_back(f, what);
    }
}

// Runs the test for false and true. The generated names may contain only letters, digits and
// underscores, hence in_full.
INSTANTIATE_TEST_SUITE_P(opened, random_edits, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "lazily" : "in_full"; });

} // namespace
