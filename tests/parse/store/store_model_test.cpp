// A model kept in a key-value store: opening and creating through the file, the file's views and
// queries over the store, and the refusal of every edit on a store opened read-only.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <gtest/gtest.h>

#include "../../../programs/store_conversion.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/header_section_handles.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "parse/model_fixture.h"
#include "support/store_records.h"
#include "support/temp_directory.h"

namespace {

using editing_test::data_section;
using editing_test::ids;
using editing_test::model;

// Checks a model kept in a RocksDB store against the same model held in memory. The fixture parses
// a small sample, copies it into a new store under a temporary directory, closes that store and
// keeps the in-memory text as the expected one. Each test then reopens the store by its path, so
// convert() has to run before open(). The tests compare queries, follow edits through repeated
// type queries, and pin down how failed openings, failed creations and edits of a read-only store
// are reported.
const char* const sample_data =
    "#1=IFCPROPERTYSET('3vB2YO$MX4xv5uCqZZG05x',$,'A',$,());\n"
    "#2=IFCRELDEFINESBYPROPERTIES('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,(#3),IFCPROPERTYSETDEFINITIONSET((#1,#4)));\n"
    "#3=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,$,$,$,$,$,$,$);\n"
    "#4=IFCPROPERTYSET('2kfYGWBpn4bAh3Vc$vFVkb',$,'B',$,());\n"
    "#5=IFCCARTESIANPOINT((1.5,-2.,3.25));\n"
    "#6=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n";

// The logger writes into messages, so messages is declared before log and outlives it. Files
// opened by a test are locals of its body and are closed before the fixture's directory goes.
class store_model : public ::testing::Test {
protected:
    store_model() {
        log.set_output(nullptr, &messages);
        // Called for its effect alone, since the result is dropped: open() passes only a path and
        // no schema.
        editing_test::test_schema();
    }

    std::string path() const { return directory.path().string() + "/store"; }

    // The sample converted into a new store at path(), which is closed again.
    void convert(const std::string& data = sample_data) {
        model source(data);
        // Declared after source, so it is destroyed first. Its destruction at the end of convert()
        // closes the store, which a later writable open needs because an open store is locked
        // against a second writer.
        kestrum::file target(source->schema(), kestrum::filetype::rocksdb, path(), log);
        kestrum_programs::model_copier(*source.f, target).copy();
        // Taken from the model in memory, not from the store, so a fault in copying shows up when
        // a test compares the two texts.
        memory_text = data_section(*source.f);
    }

    // The result can be a file that failed to open: failure is told by a nonzero status rather
    // than an exception, so callers check status first.
    std::unique_ptr<kestrum::file> open(bool read_only) {
        return std::make_unique<kestrum::file>(path(), kestrum::filetype::guess, read_only, log);
    }

    std::ostringstream messages;
    kestrum::logger log;
    kestrum::test::temp_directory directory;
    std::string memory_text;
};

TEST_F(store_model, a_converted_model_reopens_with_the_same_text_ids_and_queries) {
    convert();
    for (const bool read_only : {true, false}) {
        const auto f = open(read_only);
        ASSERT_EQ(f->status, 0);
        EXPECT_EQ(f->schema()->name(), "IFC4X3_TEST");
        EXPECT_EQ(data_section(*f), memory_text);
        EXPECT_EQ(f->header->file_schema().schema_identifiers(), std::vector<std::string>{"IFC4X3_TEST"});
        EXPECT_EQ(ids(f->instances_by_type("IfcPropertySet")), (std::vector<std::uint32_t>{1, 4}));
        // #2 names #4 only inside the typed value IFCPROPERTYSETDEFINITIONSET((#1,#4)), so the
        // reference has to be found through that nesting.
        EXPECT_EQ(ids(f->instances_by_reference(4)), std::vector<std::uint32_t>{2});
        // #3 stands in the list (#3), the fifth attribute of #2, which is index 4 counted from
        // zero.
        EXPECT_EQ(f->get_inverse_indices_by_id(3), std::vector<int>{4});
        EXPECT_EQ(f->get_total_inverses(1), 1u);
        EXPECT_EQ(f->instance_by_guid("0DWgwt6o1FOx7466fPk$jl").id(), 3u);
        EXPECT_EQ(f->recalculate_id_counter(), 6u);
        std::vector<std::string> types;
        for (auto it = f->types_begin(); !(it == f->types_end()); ++it) {
            types.push_back((*it)->name());
        }
        // Sorted so that the check doesn't depend on the order in which the types are walked. Six
        // instances give five names, as #1 and #4 share a type.
        std::sort(types.begin(), types.end());
        EXPECT_EQ(types, (std::vector<std::string>{"IfcCartesianPoint", "IfcPropertySet", "IfcRelDefinesByProperties",
                                                   "IfcSIUnit", "IfcWall"}));
    }
}

// A type's instances are kept as handles once asked for; each step below must show through them.
TEST_F(store_model, type_queries_asked_again_follow_every_edit_and_every_forgetting_of_records) {
    convert();
    const auto f = open(false);
    ASSERT_EQ(f->status, 0);
    kestrum::file& m = *f;
    const kestrum::declaration* pset = m.schema()->declaration_by_name("IfcPropertySet");
    // The steps build on one another: {1, 4} gains 7, then loses 1, and the last two steps must
    // leave {4, 7}. The failing edit asks for id 4, which is still taken.
    const struct {
        const char* step;
        std::function<void()> change;
        std::vector<std::uint32_t> expected;
    } steps[] = {
        {"nothing", [] {}, {1, 4}},
        {"a new instance", [&] { m.create(pset, 7); }, {1, 4, 7}},
        {"a removed instance", [&] { m.remove_entity(m.instance_by_id(1)); }, {4, 7}},
        {"an edit that fails", [&] { EXPECT_THROW(m.create(pset, 4), kestrum::exception); }, {4, 7}},
        {"records forgotten", [&] { m.reset_identity_cache(); }, {4, 7}},
    };
    for (const auto& [step, change, expected] : steps) {
        SCOPED_TRACE(step);
        // Asked before the change, with the result dropped, so that the change meets handles
        // already kept for the type.
        m.instances_by_type(pset);
        change();
        const std::vector<express::base> found = m.instances_by_type(pset);
        EXPECT_TRUE(std::none_of(found.begin(), found.end(), [](const express::base& h) { return h.expired(); }));
        EXPECT_EQ(ids(found), expected);
        EXPECT_EQ(ids(m.instances_by_type_excl_subtypes(pset)), expected);
    }
}

// The store keeps an index of 22-character GlobalIds only: another text is neither indexed nor
// ever a duplicate, while a GlobalId taken already stays with the instance that had it first.
TEST_F(store_model, a_global_id_set_again_is_a_duplicate_only_when_the_store_indexes_it) {
    convert();
    const auto f = open(false);
    ASSERT_EQ(f->status, 0);
    const std::string first = "3vB2YO$MX4xv5uCqZZG05x";
    express::base wall = f->instance_by_id(3);
    // #1 already holds this GlobalId. The call doesn't throw; the clash is only logged, and the
    // lookup below still gives #1.
    wall.set_attribute_value(0, first);
    EXPECT_EQ(f->instance_by_guid(first).id(), 1u);
    // Two instances get the same short text, so the second would be logged as a duplicate if such
    // texts were indexed.
    for (const int id : {3, 4}) {
        f->instance_by_id(id).set_attribute_value(0, std::string("short"));
    }
    EXPECT_THROW(f->instance_by_guid("short"), kestrum::exception);
    const std::string logged = messages.str();
    EXPECT_NE(logged.find("Duplicate guid " + first), std::string::npos) << logged;
    EXPECT_EQ(logged.find("Duplicate guid short"), std::string::npos) << logged;
    // The first and last match being the same place means that the message was logged exactly
    // once.
    EXPECT_EQ(logged.find("Duplicate guid "), logged.rfind("Duplicate guid ")) << logged;
}

TEST_F(store_model, a_store_that_cannot_be_opened_gives_status_1_and_no_new_model) {
    convert();
    // Kept alive to the end of the test, so the lock is held during the attempts below.
    const auto holder = open(false);
    ASSERT_EQ(holder->status, 0);
    // The open store is locked for a second writer.
    kestrum::file locked(path(), kestrum::filetype::rocksdb, false, log);
    EXPECT_EQ(locked.status, 1);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(locked.storage));
    try {
        // Unlike opening, creating reports failure by an exception, whose message must name the
        // path.
        kestrum::file created(&editing_test::test_schema(), kestrum::filetype::rocksdb, path(), log);
        FAIL() << "a model was made on a locked store";
    } catch (const kestrum::exception& e) {
        EXPECT_NE(std::string(e.what()).find(path()), std::string::npos) << e.what();
    }
    // A damaged store: its manifest is gone.
    const std::string damaged = directory.path().string() + "/damaged";
    std::filesystem::create_directory(damaged);
    std::ofstream(damaged + "/CURRENT") << "MANIFEST-000001\n";
    kestrum::file broken(damaged, kestrum::filetype::guess, true, log);
    EXPECT_EQ(broken.status, 1);
    EXPECT_THROW(kestrum::file(&editing_test::test_schema(), kestrum::filetype::rocksdb, damaged, log),
                 kestrum::exception);
}

TEST_F(store_model, every_edit_of_a_read_only_store_throws_before_anything_changes) {
    convert();
    model other(sample_data);
    const auto f = open(true);
    ASSERT_EQ(f->status, 0);
    // Taken before the first edit and compared at the end, so a record written by an edit ahead of
    // its exception would be noticed.
    const auto before = kestrum::test::stored_records(path());
    kestrum::file& m = *f;
    const kestrum::declaration* wall = m.schema()->declaration_by_name("IfcWall");
    const kestrum::declaration* label = m.schema()->declaration_by_name("IfcLabel");
    const std::vector<std::pair<std::string, std::function<void()>>> edits = {
        {"create an entity", [&] { m.create(wall); }},
        {"create an entity with an id", [&] { m.create(wall, 40); }},
        {"create a typed value", [&] { m.create(label); }},
        {"set a text", [&] { m.instance_by_id(3).set_attribute_value(2, std::string("x")); }},
        {"set a GlobalId", [&] { m.instance_by_id(3).set_attribute_value(0, std::string("2kfYGWBpn4bAh3Vc$vFVkb")); }},
        {"set a reference", [&] { m.instance_by_id(2).set_attribute_value(5, m.instance_by_id(1)); }},
        {"unset", [&] { m.instance_by_id(5).unset_attribute_value(0); }},
        {"remove", [&] { m.remove_entity(m.instance_by_id(3)); }},
        {"record a removal",
         [&] {
             // The flag is set first so that the removal is tried in batch mode, and it stays set
             // when the removal throws.
             m.batch_mode = true;
             m.remove_entity(m.instance_by_id(4));
         }},
        {"unbatch", [&] { m.unbatch(); }},
        {"add an entity", [&] { m.add_entity(other[2]); }},
        {"set a header value", [&] { m.header->file_name().setname("other"); }},
        {"rebuild the inverses", [&] { m.build_inverses(); }},
    };
    for (const auto& [name, edit] : edits) {
        try {
            edit();
            ADD_FAILURE() << name << " did not throw";
        } catch (const kestrum::exception& e) {
            // The exact text matters: several edits could fail for other reasons, such as a
            // GlobalId already held by #4, and the read-only refusal has to come first.
            EXPECT_STREQ(e.what(), "Cannot write to a store opened read-only") << name;
        }
        // Clears what the batched removal leaves behind, so that the later edits, unbatch() among
        // them, start with batch mode off.
        m.batch_mode = false;
    }
    // Reading everything writes nothing either.
    EXPECT_EQ(data_section(m), memory_text);
    EXPECT_EQ(kestrum::test::stored_records(path()), before);
}

} // namespace
