// A damaged attribute record of a stored instance: where the attribute's declared type can hold no
// instance reference, setting, unsetting and removal replace or delete it as they would a sound
// record; where it can hold references, they refuse and change nothing, since the references the
// record held cannot be told.

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <rocksdb/db.h>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/rocksdb_key.h"
#include "parse/model_fixture.h"
#include "support/imported_store.h"
#include "support/temp_directory.h"

namespace {

// The wall #4 refers to its placement #3 and is referred to by #5.
const char* const damaged_record_data = "#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
                                        "#2=IFCAXIS2PLACEMENT3D(#1,$,$);\n"
                                        "#3=IFCLOCALPLACEMENT($,#2);\n"
                                        "#4=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,'Wall','Old',$,#3,$,$,$);\n"
                                        "#5=IFCRELAGGREGATES('1DWgwt6o1FOx7466fPk$jl',$,$,$,#3,(#4));\n";

constexpr int wall = 4;
constexpr std::size_t description = 3;
constexpr std::size_t placement = 5;

// Edits of the wall, each made the same way on the store and on the model in memory.
struct wall_edit {
    const char* name;
    std::function<void(kestrum::file&)> apply;
};

const wall_edit wall_edits[] = {
    {"setting", [](kestrum::file& f) { f.instance_by_id(wall).set_attribute_value(description, std::string("x")); }},
    {"unsetting", [](kestrum::file& f) { f.instance_by_id(wall).unset_attribute_value(description); }},
    {"removal", [](kestrum::file& f) { f.remove_entity(f.instance_by_id(wall)); }},
};

class store_damaged_record : public ::testing::Test {
protected:
    store_damaged_record() { log.set_output(nullptr, &messages); }

    // A new store of the data at `name`, open for editing, where attribute `index` of the wall
    // has a record whose tag names no kind of value.
    std::unique_ptr<kestrum::file> damaged_store(const std::string& name, std::size_t index) {
        const std::string path = (directory.path() / name).string();
        {
            editing_test::model source(damaged_record_data);
            kestrum::test::import_into_store(*source.f, path, log);
        }
        auto f = std::make_unique<kestrum::file>(path, kestrum::filetype::rocksdb, false, log);
        rocksdb::DB& db = *std::get<kestrum::impl::rocks_db_file_storage>(f->storage).database();
        const rocksdb::Status status =
            db.Put(rocksdb::WriteOptions(), kestrum::rocksdb_key::attribute(true, wall, index), "z");
        EXPECT_TRUE(status.ok()) << status.ToString();
        return f;
    }

    kestrum::test::temp_directory directory;
    std::ostringstream messages;
    kestrum::logger log;
};

TEST_F(store_damaged_record, where_no_reference_can_be_an_edit_replaces_it) {
    for (const wall_edit& edit : wall_edits) {
        SCOPED_TRACE(edit.name);
        editing_test::model memory(damaged_record_data);
        edit.apply(*memory.f);
        const std::string expected = kestrum::test::session_text(*memory.f);
        std::unique_ptr<kestrum::file> f = damaged_store(edit.name, description);
        edit.apply(*f);
        EXPECT_EQ(kestrum::test::session_text(*f), expected);
        f.reset();
        kestrum::file reopened((directory.path() / edit.name).string(), kestrum::filetype::rocksdb, true, log);
        ASSERT_EQ(reopened.status, 0);
        EXPECT_EQ(kestrum::test::session_text(reopened), expected);
    }
    EXPECT_EQ(messages.str().find("rror"), std::string::npos) << messages.str();
}

TEST_F(store_damaged_record, where_references_can_be_an_edit_refuses_and_changes_nothing) {
    const std::unique_ptr<kestrum::file> f = damaged_store("store", placement);
    const std::string stored = kestrum::test::store_contents(*f);
    const wall_edit refused[] = {
        {"setting", [](kestrum::file& m) { m.instance_by_id(wall).set_attribute_value(placement, m.instance_by_id(3)); }},
        {"unsetting", [](kestrum::file& m) { m.instance_by_id(wall).unset_attribute_value(placement); }},
        {"removal", wall_edits[2].apply},
    };
    for (const wall_edit& edit : refused) {
        SCOPED_TRACE(edit.name);
        try {
            edit.apply(*f);
            ADD_FAILURE() << "the damaged record was replaced";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), "Invalid data encountered");
        }
        EXPECT_EQ(kestrum::test::store_contents(*f), stored);
        EXPECT_FALSE(f->instance_by_id(wall).expired());
    }
}

} // namespace
