// One edit script run on a model in memory and on the same model in a store that is closed and
// opened again half way. After every step both models answer every query alike, and as a scan of
// all attribute values says they must; they write the same text.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/dynamic_bitset.hpp>
#include <boost/logic/tribool.hpp>

#include <gtest/gtest.h>

#include "../../../programs/store_conversion.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "parse/model_fixture.h"
#include "support/temp_directory.h"

namespace {

using editing_test::data_section;
using editing_test::model;

// Keeps three models parsed from the same text: one is edited in memory, one is copied into a
// RocksDB store, and one only supplies entities to a later step. Each named edit is applied to the
// memory model and then to the store. ask() then turns what each model reports into an answers
// value, expect_consistent() holds its inverse queries against a plain scan, and the two values
// are compared whole. Edits build on one another and name instances by the numbers in this text,
// so changing a line or the order of steps affects the steps after it.
const char* const initial_data =
    "#1=IFCPROPERTYSET('3vB2YO$MX4xv5uCqZZG05x',$,'A',$,(#10,#11));\n"
    "#2=IFCRELDEFINESBYPROPERTIES('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,(#3,#3),IFCPROPERTYSETDEFINITIONSET((#1,#4)));\n"
    "#3=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,'Wall',$,$,$,$,$,$);\n"
    "#4=IFCPROPERTYSET('2kfYGWBpn4bAh3Vc$vFVkb',$,'B',$,(#12));\n"
    "#5=IFCCARTESIANPOINT((1.5,-2.,3.25));\n"
    "#6=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
    "#7=IFCPOLYLINE((#5,#99,#5));\n"
    "#8=IFCBSPLINESURFACEWITHKNOTS(1,1,((#5,#9),(#9,#5)),.UNSPECIFIED.,.F.,.U.,.T.,(2,2),(2,2),(0.,1.),(0.,1.),"
    ".UNSPECIFIED.);\n"
    "#9=IFCCARTESIANPOINT((0.,0.,0.));\n"
    "#10=IFCPROPERTYSINGLEVALUE('Label',$,IFCLABEL('REI 90'),$);\n"
    "#11=IFCPROPERTYSINGLEVALUE('Flag',$,IFCLOGICAL(.U.),$);\n"
    "#12=IFCPROPERTYSINGLEVALUE('Bits',$,IFCBINARY(\"1A\"),#6);\n"
    "#13=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,2.,3.)),('a','b'));\n";

// What a scan of every attribute value finds: for each referenced id, the (referencing id,
// attribute) pairs, typed values entered.
using reference_scan = std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, int>>>;

// Declared ahead because scan_value and scan_reference call each other.
void scan_value(const kestrum::attribute_value& value, std::uint32_t from, int attribute, reference_scan& out);

// An entity is recorded under its own id. Anything else is a typed value whose content is
// attribute 0, so the walk goes on inside it, still carrying the entity and attribute it started
// from. Attribute 5 of #2, IFCPROPERTYSETDEFINITIONSET((#1,#4)), thus gives (2, 5) under both 1
// and 4.
void scan_reference(const express::base& target, std::uint32_t from, int attribute, reference_scan& out) {
    if (target.declaration()->as_entity() != nullptr) {
        // Repeats are kept: #2 lists #3 twice in attribute 4, so 3 gets the pair (2, 4) twice.
        out[target.id()].emplace_back(from, attribute);
    } else {
        scan_value(target.get_attribute_value(0), from, attribute, out);
    }
}

void scan_value(const kestrum::attribute_value& value, std::uint32_t from, int attribute, reference_scan& out) {
    switch (value.type()) {
    case kestrum::argument_type::entity_instance:
        scan_reference(value, from, attribute, out);
        break;
    case kestrum::argument_type::aggregate_of_entity_instance:
        for (const express::base& target : static_cast<std::vector<express::base>>(value)) {
            scan_reference(target, from, attribute, out);
        }
        break;
    case kestrum::argument_type::aggregate_of_aggregate_of_entity_instance:
        // The position in the nested lists is not recorded. Attribute 2 of #8, ((#5,#9),(#9,#5)),
        // gives (8, 2) twice under 5 and twice under 9.
        for (const auto& inner : static_cast<std::vector<std::vector<express::base>>>(value)) {
            for (const express::base& target : inner) {
                scan_reference(target, from, attribute, out);
            }
        }
        break;
    // Numbers, texts, nulls and the like refer to nothing, so the recursion ends here.
    default:
        break;
    }
}

std::vector<express::base> all_entities(kestrum::file& f) {
    std::vector<express::base> all;
    for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
        all.push_back((*it).second);
    }
    return all;
}

reference_scan scan(kestrum::file& f) {
    reference_scan found;
    for (const express::base& instance : all_entities(f)) {
        // Relies on the id view yielding entity instances, as as_entity() is used without a null
        // test.
        const std::size_t count = instance.declaration()->as_entity()->attribute_count();
        for (std::size_t i = 0; i < count; ++i) {
            scan_value(instance.get_attribute_value(i), instance.id(), static_cast<int>(i), found);
        }
    }
    // Pairs arrive in the order of the id view. Sorting makes the lists comparable while leaving
    // repeated pairs in place, so the number of references still counts.
    for (auto& [id, pairs] : found) {
        std::sort(pairs.begin(), pairs.end());
    }
    return found;
}

// Repeated ids stay in the result, so a query that lists an instance twice differs from one that
// lists it once.
template <class Handle>
std::vector<std::uint32_t> sorted_ids(const std::vector<Handle>& list) {
    std::vector<std::uint32_t> result = editing_test::ids(list);
    std::sort(result.begin(), result.end());
    return result;
}

// Everything the queries say about one model, in a form that does not depend on the orders the
// storages keep.
struct answers {
    std::string text;
    // Keyed by type name for the exact type, and by "+" and the name for queries that take in
    // subtypes, so the two kinds cannot collide.
    std::map<std::string, std::vector<std::uint32_t>> by_type;
    reference_scan scanned;
    std::map<std::uint32_t, std::vector<std::pair<std::uint32_t, int>>> inverses;
    std::map<std::uint32_t, std::size_t> totals;
    // Keyed by referenced id, referencing type and attribute index. Empty results are entered too,
    // so every combination is compared between the models.
    std::map<std::tuple<std::uint32_t, std::string, int>, std::vector<std::uint32_t>> filtered;
    // Holds the id the look-up returned, which need not be that of the instance the GlobalId was
    // read from; the models only have to agree on it.
    std::map<std::string, std::uint32_t> by_guid;

    // Compares member by member, so a field added here becomes part of the parity check by itself.
    bool operator==(const answers&) const = default;
};

// Also runs on the store opened read-only at the end of the test, so nothing in it may need write
// access.
answers ask(kestrum::file& f) {
    answers a;
    a.text = data_section(f);
    for (auto it = f.types_begin(); !(it == f.types_end()); ++it) {
        // A store keeps the type lists that removal emptied.
        if (const auto ids = sorted_ids(f.instances_by_type_excl_subtypes(*it)); !ids.empty()) {
            a.by_type[(*it)->name()] = ids;
        }
    }
    // The data holds only subtypes of these, such as IfcWall, IfcCartesianPoint and
    // IfcPropertySingleValue.
    for (const char* general : {"IfcRoot", "IfcPoint", "IfcProperty"}) {
        a.by_type[std::string("+") + general] = sorted_ids(f.instances_by_type(general));
    }
    a.scanned = scan(f);
    const std::vector<express::base> entities = all_entities(f);
    for (const express::base& instance : entities) {
        const std::uint32_t id = instance.id();
        const auto referencing = f.instances_by_reference(static_cast<int>(id));
        const auto indices = f.get_inverse_indices_by_id(static_cast<int>(id));
        std::vector<std::pair<std::uint32_t, int>> pairs;
        // The k-th index belongs to the k-th referencing instance. Stopping at the shorter list
        // lets a difference in length fail the expectation below instead of reading past an end.
        for (std::size_t k = 0; k < referencing.size() && k < indices.size(); ++k) {
            pairs.emplace_back(referencing[k].id(), indices[k]);
        }
        EXPECT_EQ(referencing.size(), indices.size());
        std::sort(pairs.begin(), pairs.end());
        // The scan has no key for an instance nobody refers to, so an empty list entered here
        // would make the two maps differ.
        if (!pairs.empty()) {
            a.inverses[id] = pairs;
        }
        a.totals[id] = f.get_total_inverses(static_cast<int>(id));
        for (const char* type : {"IfcRelDefinesByProperties", "IfcRelationship", "IfcPropertySet"}) {
            for (const int attribute : {-1, 4, 5}) {
                a.filtered[{id, type, attribute}] =
                    sorted_ids(f.get_inverse(static_cast<int>(id), f.schema()->declaration_by_name(type), attribute));
            }
        }
        // Attribute 0 is a GlobalId only for IfcRoot and its subtypes; for #5 it is a list of
        // coordinates. It can also be null, as for #4 once a step has unset it.
        if (instance.declaration()->is(*f.schema()->declaration_by_name("IfcRoot")) &&
            !instance.get_attribute_value(0).isNull()) {
            const std::string guid = instance.get_attribute_value(0);
            a.by_guid[guid] = f.instance_by_guid(guid).id();
        }
    }
    return a;
}

// What the answers of one model must satisfy on their own: the inverse queries agree with the scan.
void expect_consistent(const answers& a, const std::string& step) {
    reference_scan recorded(a.inverses.begin(), a.inverses.end());
    // Fails both for a reference the inverse queries miss and for one they report that no
    // attribute holds.
    EXPECT_EQ(recorded, a.scanned) << step;
    for (const auto& [id, total] : a.totals) {
        std::set<std::uint32_t> distinct;
        if (const auto found = a.scanned.find(id); found != a.scanned.end()) {
            for (const auto& [from, attribute] : found->second) {
                distinct.insert(from);
            }
        }
        // Totals count referencing instances, not references. After the step that repeats
        // references, #5 is named three times by #7 and once by #8: four pairs, but a total of 2.
        // An instance missing from the scan must have 0.
        EXPECT_EQ(total, distinct.size()) << step << ", instance #" << id;
    }
}

using edit = std::function<void(kestrum::file&, kestrum::file& other)>;

// The value is created in the file that will hold it, so each model gets its own.
express::base typed(kestrum::file& f, const char* type, auto value) {
    express::base made = f.create(f.schema()->declaration_by_name(type));
    made.set_attribute_value(0, value);
    return made;
}

TEST(store_parity, an_edit_script_gives_the_same_answers_in_memory_and_in_a_reopened_store) {
    editing_test::test_schema();
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    kestrum::test::temp_directory directory;
    const std::string path = directory.path().string() + "/store";

    model memory(initial_data);
    model source(initial_data);
    model other(initial_data);
    auto store = std::make_unique<kestrum::file>(memory->schema(), kestrum::filetype::rocksdb, path, log);
    kestrum_programs::model_copier(*source.f, *store).copy();

    // Instances are looked up anew in the file an edit is given, so no handle crosses between
    // models or outlives the reopening.
    const auto id = [](kestrum::file& f, int n) { return f.instance_by_id(n); };
    const std::vector<std::pair<std::string, edit>> script = {
        {"set a text", [&](kestrum::file& f, kestrum::file&) { id(f, 3).set_attribute_value(2, "Other wall"); }},
        {"set numbers",
         [&](kestrum::file& f, kestrum::file&) {
             id(f, 8).set_attribute_value(0, 3LL);
             id(f, 5).set_attribute_value(0, std::vector<double>{7., 8., 9.});
             // These knots and their multiplicities below both grow from two entries to three.
             id(f, 8).set_attribute_value(9, std::vector<double>{0., 0.5, 1.});
             id(f, 8).set_attribute_value(7, std::vector<long long>{2, 1, 2});
         }},
        {"set logicals and an enumeration",
         [&](kestrum::file& f, kestrum::file&) {
             // Goes from .F. to unknown, so the third logical state is written as well.
             id(f, 8).set_attribute_value(4, boost::logic::tribool(boost::logic::indeterminate));
             id(f, 8).set_attribute_value(6, boost::logic::tribool(false));
             const auto* prefix = f.schema()->declaration_by_name("IfcSIPrefix")->as_enumeration_type();
             id(f, 6).set_attribute_value(2, kestrum::enumeration_reference{prefix, 0});
         }},
        {"set typed values in a select",
         [&](kestrum::file& f, kestrum::file&) {
             id(f, 10).set_attribute_value(2, typed(f, "IfcLabel", std::string("EI 60")));
             // Changes the type along with the value, from IFCLOGICAL to IfcBoolean.
             id(f, 11).set_attribute_value(2, typed(f, "IfcBoolean", true));
             id(f, 12).set_attribute_value(2, typed(f, "IfcBinary", boost::dynamic_bitset<>(std::string("101"))));
             id(f, 13).set_attribute_value(0, std::vector<std::vector<double>>{{1., 1., 1.}});
             id(f, 13).set_attribute_value(1, std::vector<std::string>{"x"});
         }},
        {"repeat and nest references",
         [&](kestrum::file& f, kestrum::file&) {
             id(f, 7).set_attribute_value(0, std::vector<express::base>{id(f, 5), id(f, 9), id(f, 5), id(f, 5)});
             id(f, 8).set_attribute_value(
                 2, std::vector<std::vector<express::base>>{{id(f, 9), id(f, 9)}, {id(f, 5), id(f, 9)}});
             id(f, 2).set_attribute_value(4, std::vector<express::base>{id(f, 3), id(f, 7), id(f, 3)});
         }},
        {"references inside typed values",
         [&](kestrum::file& f, kestrum::file&) {
             // The set held #1 and #4 before, so the inverse (2, 5) must vanish from #1 and stay
             // on #4.
             express::base inner = typed(f, "IfcPropertySetDefinitionSet", std::vector<express::base>{id(f, 4)});
             id(f, 2).set_attribute_value(5, inner);
         }},
        {"create instances",
         [&](kestrum::file& f, kestrum::file&) {
             // No number is given, so each model picks one, and equal texts require the same
             // choice. The point below gets 40 so that a later step can name it.
             express::base wall = f.create(f.schema()->declaration_by_name("IfcWall"));
             wall.set_attribute_value(0, "1hqIFTRjfV6AWq_bMtnZwJ");
             express::base point = f.create(f.schema()->declaration_by_name("IfcCartesianPoint"), 40);
             point.set_attribute_value(0, std::vector<double>{4., 0., 0.});
             id(f, 7).set_attribute_value(0, std::vector<express::base>{point, id(f, 5)});
         }},
        {"change and unset GlobalIds",
         [&](kestrum::file& f, kestrum::file&) {
             id(f, 3).set_attribute_value(0, "0DWgwt6o1FOx7466fPk$jm");
             // Sets the value already there; the look-up by GlobalId must answer alike when old
             // and new key are the same.
             id(f, 3).set_attribute_value(0, "0DWgwt6o1FOx7466fPk$jm");
             id(f, 4).unset_attribute_value(0);
         }},
        {"add entities of another model",
         [&](kestrum::file& f, kestrum::file& from) {
             // The numbers 2 and 8 are already taken in the receiving model, and so is the
             // GlobalId of #2.
             f.add_entity(from.instance_by_id(2));
             f.add_entity(from.instance_by_id(8));
         }},
        {"unset references", [&](kestrum::file& f, kestrum::file&) { id(f, 1).unset_attribute_value(4); }},
        {"remove referenced instances",
         [&](kestrum::file& f, kestrum::file&) {
             // #9 is still named in the nested lists of #8, and #4 inside the typed value of #2.
             f.remove_entity(id(f, 9));
             f.remove_entity(id(f, 4));
         }},
        {"remove in a batch",
         [&](kestrum::file& f, kestrum::file&) {
             f.batch_mode = true;
             f.remove_entity(id(f, 5));
             f.remove_entity(id(f, 3));
             f.remove_entity(id(f, 40));
             // Ends the batch before ask() queries the file. #5 and #40 are the two entries of
             // #7's list, so one attribute is hit twice within the batch.
             f.unbatch();
         }},
        {"remove the last of a type", [&](kestrum::file& f, kestrum::file&) { f.remove_entity(id(f, 6)); }},
    };

    std::size_t step = 0;
    for (const auto& [name, change] : script) {
        change(*memory.f, *other.f);
        change(*store, *other.f);
        // With 13 steps this holds after the sixth, before its answers are taken, so those already
        // come from the reopened store and seven more edits follow on it.
        if (++step == script.size() / 2) {
            // Needed before the assignment: make_unique runs before the old pointer is released,
            // so the store would otherwise be opened for writing while still open.
            store.reset();
            store = std::make_unique<kestrum::file>(path, kestrum::filetype::rocksdb, false, log);
            ASSERT_EQ(store->status, 0);
        }
        const answers in_memory = ask(*memory.f);
        const answers in_store = ask(*store);
        expect_consistent(in_memory, name + " in memory");
        expect_consistent(in_store, name + " in the store");
        EXPECT_EQ(in_memory.text, in_store.text) << name;
        EXPECT_TRUE(in_memory == in_store) << name;
    }
    // Reopened read-only at the end, the store still answers alike.
    const answers last = ask(*memory.f);
    // Closed first, so the answers below come from what the store kept on disk.
    store.reset();
    kestrum::file reopened(path, kestrum::filetype::rocksdb, true, log);
    ASSERT_EQ(reopened.status, 0);
    EXPECT_TRUE(ask(reopened) == last);
}

} // namespace
