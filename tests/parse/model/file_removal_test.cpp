/*
 * Exercises the removal of instances from an in-memory model and what it does to everything that
 * pointed at them: attributes, the GlobalId map, type lists, the inverse index and the record of
 * copies. Most tests parse a short data section, remove by handle and compare the written lines
 * with expected text. Batch mode is checked against a twin model that loses the same instances one
 * call at a time. The last two tests repeat that comparison on whole files through a shared
 * helper.
 */
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "kestrum/traversal.h"
#include "parse/model_fixture.h"

namespace {

using editing_test::data_section;
using editing_test::ids;
using editing_test::line_of;
using editing_test::model;

// The ids are chosen for their references. #4 stands twice in #1's list and is the sole entry of
// #2's list; #12 is the only entry of #10's list while #11 is its single reference; #23 is alone
// in an inner list of #20.
const char* const people =
    "#1=IFCPERSONANDORGANIZATION(#2,#3,(#4,#5,#4));\n"
    "#2=IFCPERSON($,'Doe',$,$,$,$,(#4),$);\n"
    "#3=IFCORGANIZATION($,'Org',$,$,$);\n"
    "#4=IFCACTORROLE(.ARCHITECT.,$,$);\n"
    "#5=IFCACTORROLE(.ENGINEER.,$,$);\n"
    "#10=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,#11,(#12));\n"
    "#11=IFCBUILDING('1ZIpmTDrP5KvFm5Hy8LfS6',$,$,$,$,$,$,$,$,$,$,$);\n"
    "#12=IFCBUILDING('2kfYGWBpn4bAh3Vc$vFVkb',$,$,$,$,$,$,$,$,$,$,$);\n"
    "#20=IFCBSPLINESURFACEWITHKNOTS(1,1,((#21,#22),(#23)),.UNSPECIFIED.,.F.,.F.,.F.,(2,2),(2,2),(0.,1.),(0.,1.),"
    ".UNSPECIFIED.);\n"
    "#21=IFCCARTESIANPOINT((0.,0.));\n#22=IFCCARTESIANPOINT((1.,0.));\n#23=IFCCARTESIANPOINT((0.,1.));\n";

TEST(file_removal, references_to_a_removed_instance_are_nulled_or_pruned) {
    struct row {
        int removed;
        int changed;
        std::string line;
    };
    // A removal that touches several instances takes one row for each line to compare, so the loss
    // of #4 is checked once in #1 and once in #2.
    const row rows[] = {
        // Every occurrence leaves a list, the others keep their order; an optional list left empty
        // becomes NULL.
        {4, 1, "#1=IFCPERSONANDORGANIZATION(#2,#3,(#5));"},
        {4, 2, "#2=IFCPERSON($,'Doe',$,$,$,$,$,$);"},
        // A mandatory list stays, empty; a mandatory single reference becomes NULL.
        {12, 10, "#10=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,#11,());"},
        {11, 10, "#10=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,$,(#12));"},
        // Nested lists keep their emptied inner lists.
        {23, 20, "#20=IFCBSPLINESURFACEWITHKNOTS(1,1,((#21,#22),()),.UNSPECIFIED.,.F.,.F.,.F.,(2,2),(2,2),(0.,1.),"
                 "(0.,1.),.UNSPECIFIED.);"},
    };
    for (const row& r : rows) {
        // Each row starts from a fresh parse, so the effects of earlier removals cannot add up.
        model m(people);
        // The handle is kept past the removal on purpose: reading its id afterwards must throw a
        // readable error instead of touching a freed record.
        const express::base removed = m[r.removed];
        m->remove_entity(removed);
        const std::string data = data_section(*m.f);
        EXPECT_EQ(line_of(data, r.changed), r.line) << "#" << r.removed;
        EXPECT_EQ(line_of(data, r.removed), "");
        EXPECT_THROW(m->instance_by_id(r.removed), kestrum::exception);
        try {
            (void)removed.id();
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Trying to access deleted instance reference");
        }
        // Asking for the inverses of an id that is gone gives an empty list, whereas
        // instance_by_id above throws for the same id.
        EXPECT_TRUE(m->get_inverse_indices_by_id(r.removed).empty());
        EXPECT_EQ(m.logged("["), 0u) << m.messages.str();
    }
}

TEST(file_removal, global_ids_leave_with_their_own_instance_only) {
    model m("#1=IFCWALL('3vB2YO$MX4xv5uCqZZG05x',$,$,$,$,$,$,$,$);\n"
            "#2=IFCWALL('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,$,$,$,$,$);\n"
            "#3=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,$,$,$,$,$,$,$);\n");
    m->remove_entity(m[1]);
    EXPECT_THROW(m->instance_by_guid("3vB2YO$MX4xv5uCqZZG05x"), kestrum::exception);
    EXPECT_EQ(m.logged("["), 0u);

    // #3 takes #2's GlobalId, which stays #2's entry; removing #3 leaves it to #2.
    m[3].set_attribute_value(0, std::string("1hqIFTRjfV6AWq_bMtnZwI"));
    // The map is keyed by GlobalId alone, so removal has to check whose entry it is. Erasing by
    // #3's current value without that check would make #2 unreachable by its GlobalId.
    m->remove_entity(m[3]);
    EXPECT_EQ(m->instance_by_guid("1hqIFTRjfV6AWq_bMtnZwI").id(), 2u);
    EXPECT_EQ(m.logged("] GlobalId on rooted instance not encountered in map"), 1u);

    // A GlobalId the map cannot hold (not 22 characters).
    m[2].set_attribute_value(0, std::string("short"));
    m->remove_entity(m[2]);
    // The count is cumulative: one message came from removing #3 and the second comes from #2,
    // whose current value has no entry.
    EXPECT_EQ(m.logged("] GlobalId on rooted instance not encountered in map"), 2u);
    // No stale keys remain either: the GlobalIds that #2 and #3 were parsed with must be gone too,
    // although neither instance carried its old value when it was removed.
    EXPECT_EQ(std::get<kestrum::impl::in_memory_file_storage>(m->storage).by_guid.size(), 0u);
}

TEST(file_removal, batches_record_and_erase_at_once) {
    // #30 and #32 list each other and both point at #31, and #30 also lists #11. The batch
    // therefore removes instances that refer to one another as well as ones that survivors refer
    // to.
    model m(std::string(people) + "#30=IFCRELAGGREGATES('2HkA4lMDf5nfHmZ$0Jp9CT',$,$,$,#31,(#32,#11));\n"
                                  "#31=IFCBUILDING('3Ul8$6gw9E4fcU2bqyvCuu',$,$,$,$,$,$,$,$,$,$,$);\n"
                                  "#32=IFCRELAGGREGATES('1y8h$3cQ19JxkK9DrDv6Gn',$,$,$,#31,(#30));\n");
    model one_by_one(std::string(people) + "#30=IFCRELAGGREGATES('2HkA4lMDf5nfHmZ$0Jp9CT',$,$,$,#31,(#32,#11));\n"
                                           "#31=IFCBUILDING('3Ul8$6gw9E4fcU2bqyvCuu',$,$,$,$,$,$,$,$,$,$,$);\n"
                                           "#32=IFCRELAGGREGATES('1y8h$3cQ19JxkK9DrDv6Gn',$,$,$,#31,(#30));\n");
    m->batch_mode = true;
    // 30 is asked for twice. Within a batch the instance still exists at the second call, and the
    // repeat must not cause a second erase or an error.
    for (int id : {30, 11, 32, 30, 4}) {
        m->remove_entity(m[id]);
    }
    // Nothing changes until the batch ends.
    EXPECT_EQ(m[11].id(), 11u);
    EXPECT_EQ(m->instance_by_guid("1ZIpmTDrP5KvFm5Hy8LfS6").id(), 11u);
    // #10, #30 and #32 all still count, although two of them are already marked for removal.
    EXPECT_EQ(m->instances_by_type("IfcRelAggregates").size(), 3u);
    EXPECT_EQ(ids(m->instances_by_reference(11)), (std::vector<std::uint32_t>{10, 30}));
    m->unbatch();
    EXPECT_FALSE(m->batch_mode);
    // The repeated 30 is left out because a direct removal takes effect at once, so #30 could not
    // be looked up again.
    for (int id : {30, 11, 32, 4}) {
        one_by_one->remove_entity(one_by_one[id]);
    }
    EXPECT_EQ(data_section(*m.f), data_section(*one_by_one.f));
    EXPECT_EQ(line_of(data_section(*m.f), 10), "#10=IFCRELAGGREGATES('0gn_Bv3oP7e8RDoNYRN6cS',$,$,$,$,(#12));");
    // #31 itself survives, but its only referrers were #30 and #32, so its inverse entries must
    // have gone with them.
    EXPECT_TRUE(m->get_inverse_indices_by_id(31).empty());
    EXPECT_EQ(m->instances_by_type("IfcRelAggregates").size(), 1u);
    // A second call with no batch open must pass without logging anything.
    m->unbatch();
    EXPECT_EQ(m.logged("["), 0u) << m.messages.str();
}

TEST(file_removal, only_instances_of_this_file) {
    model m(people);
    model other("#4=IFCACTORROLE(.ARCHITECT.,$,$);\n#99=IFCACTORROLE(.ARCHITECT.,$,$);\n");
    try {
        // This #4 has the same id and the same text as #4 in m, so only a comparison of the
        // instance itself, not of its id, can refuse it.
        m->remove_entity(other[4]);
        ADD_FAILURE();
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Instance not part of this file");
    }
    m->batch_mode = true;
    try {
        // In batch mode the refusal comes from this call and not from unbatch, so a foreign
        // instance never gets recorded. As m has no #99, the message is the one about a missing
        // id.
        m->remove_entity(other[99]);
        ADD_FAILURE();
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Instance #99 not found");
    }
    kestrum::logger log;
    kestrum::file none(kestrum::uninitialized_tag{}, log);
    EXPECT_THROW(none.remove_entity(m[4]), std::runtime_error);
    EXPECT_THROW(none.erase_instances_({1}), std::runtime_error);
}

TEST(file_removal, a_removed_copy_is_copied_anew) {
    model source(people);
    model target(editing_test::test_schema());
    const express::base first = target->add_entity(source[5]);
    // The id is read now because the handle throws once its instance is removed.
    const std::uint32_t first_id = first.id();
    EXPECT_EQ(target->add_entity(source[5]).id(), first_id);
    target->remove_entity(first);
    // The record of copies made the second add_entity return the first copy. If it outlived the
    // removal, the next call would find a copy that no longer exists.
    EXPECT_TRUE(target->copied_instances.empty());
    EXPECT_NE(target->add_entity(source[5]).id(), first_id);
}

// Removing the same instances one by one and in one batch writes the same model, and leaves no
// handle to a removed instance in any list, map or index.
void expect_batches_remove_like_single_calls(const std::string& text, int step) {
    model single(text, true), batched(text, true);
    // A fatal assertion in a helper returns from the helper only, so a file that does not parse
    // fails the test while a caller's loop goes on to the next one.
    ASSERT_EQ(single->status, 0);
    auto& store = std::get<kestrum::impl::in_memory_file_storage>(single->storage);
    std::vector<int> removed;
    // The ids are collected before anything is removed, since removal changes the map being
    // walked. With step 5 the list holds 5, 10, 15 and so on, as far as those ids exist.
    for (const auto& [id, record] : store.by_id) {
        if (id % static_cast<unsigned>(step) == 0) {
            removed.push_back(static_cast<int>(id));
        }
    }
    std::sort(removed.begin(), removed.end());
    batched->batch_mode = true;
    for (int id : removed) {
        single->remove_entity(single[id]);
        batched->remove_entity(batched[id]);
    }
    batched->unbatch();
    EXPECT_EQ(data_section(*single.f), data_section(*batched.f));
    for (model* m : {&single, &batched}) {
        auto& s = std::get<kestrum::impl::in_memory_file_storage>((*m)->storage);
        for (const auto& [type, list] : s.by_type) {
            for (const express::base& e : list) {
                EXPECT_FALSE(e.expired()) << type->name();
            }
        }
        for (const auto& [key, e] : s.by_guid) {
            EXPECT_FALSE(e.expired());
        }
        // The survivors are probed for leftovers: the first call resolves the inverse index of
        // each id, the second follows its forward references.
        for (const auto& [id, record] : s.by_id) {
            EXPECT_NO_THROW((*m)->instances_by_reference(static_cast<int>(id)));
            EXPECT_NO_THROW(kestrum::traverse(express::base(record)));
        }
        for (int id : removed) {
            EXPECT_EQ(s.inverses.count(static_cast<std::uint32_t>(id)), 0u);
        }
    }
}

TEST(file_removal, batches_write_what_single_removals_write) {
    std::ifstream sample(std::filesystem::path(KESTRUM_SOURCE_DIR) / "examples/data/sample.ifc");
    std::stringstream text;
    text << sample.rdbuf();
    editing_test::test_schema();
    // The three steps take different shares of the ids, about a half, a third and a seventh if
    // they are dense, which varies how often removed instances refer to each other.
    for (int step : {2, 3, 7}) {
        expect_batches_remove_like_single_calls(text.str(), step);
    }
}

TEST(file_removal, batches_write_what_single_removals_write_on_the_corpus) {
    const std::filesystem::path corpus = std::filesystem::path(KESTRUM_SHARED_DIR) / "samples/ifc4x3";
    if (!std::filesystem::exists(std::filesystem::path(KESTRUM_SCHEMA_DIR) / "IFC4X3_ADD2.exp") ||
        !std::filesystem::exists(corpus)) {
        GTEST_SKIP() << "the shared IFC4X3_ADD2 schema and samples are not present";
    }
    editing_test::test_schema();
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        std::ifstream in(entry.path());
        std::stringstream text;
        text << in.rdbuf();
        // Adds the file name to any failure reported inside the helper, which knows only the text.
        SCOPED_TRACE(entry.path().filename().string());
        expect_batches_remove_like_single_calls(text.str(), 5);
    }
}

} // namespace
