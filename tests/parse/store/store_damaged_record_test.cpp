// A damaged attribute record of a stored instance: where the attribute's declared type can hold no
// instance reference, setting, unsetting and removal replace or delete it as they would a sound
// record; where it can hold references, they refuse and change nothing, since the references the
// record held cannot be told. Only damage is taken for damage: a record that RocksDB fails to read,
// damaged or sound, refuses the edit wherever it is, and the edit changes nothing.

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "parse/store/unreadable_record.h"
#include "parse/store/wall_store.h"
#include "support/imported_store.h"
#include "support/store_records.h"
#include "support/temp_directory.h"

namespace {

namespace wall_store = kestrum::test::wall_store;

// Edits of the wall, each made the same way on the store and on the model in memory.
struct wall_edit {
    const char* name;
    std::function<void(kestrum::file&)> apply;
};

const wall_edit wall_edits[] = {
    {"setting",
     [](kestrum::file& f) {
         f.instance_by_id(wall_store::wall).set_attribute_value(wall_store::description, std::string("x"));
     }},
    {"unsetting",
     [](kestrum::file& f) { f.instance_by_id(wall_store::wall).unset_attribute_value(wall_store::description); }},
    {"removal", [](kestrum::file& f) { f.remove_entity(f.instance_by_id(wall_store::wall)); }},
};

class store_damaged_record : public ::testing::Test {
protected:
    store_damaged_record() { log.set_output(nullptr, &messages); }

    // A new store of the data at `name`, open for editing, where attribute `index` of the wall
    // has a record whose tag names no kind of value.
    std::unique_ptr<kestrum::file> damaged_store(const std::string& name, std::size_t index) {
        return wall_store::open((directory.path() / name).string(), log, {{wall_store::attribute_key(index), "z"}});
    }

    kestrum::test::temp_directory directory;
    std::ostringstream messages;
    kestrum::logger log;
};

TEST_F(store_damaged_record, where_no_reference_can_be_an_edit_replaces_it) {
    for (const wall_edit& edit : wall_edits) {
        SCOPED_TRACE(edit.name);
        editing_test::model memory(wall_store::data);
        edit.apply(*memory.f);
        const std::string expected = kestrum::test::session_text(*memory.f);
        std::unique_ptr<kestrum::file> f = damaged_store(edit.name, wall_store::description);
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
    const std::unique_ptr<kestrum::file> f = damaged_store("store", wall_store::placement);
    const std::string stored = kestrum::test::store_contents((directory.path() / "store").string());
    const wall_edit refused[] = {
        {"setting",
         [](kestrum::file& m) {
             m.instance_by_id(wall_store::wall).set_attribute_value(wall_store::placement, m.instance_by_id(3));
         }},
        {"unsetting",
         [](kestrum::file& m) { m.instance_by_id(wall_store::wall).unset_attribute_value(wall_store::placement); }},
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
        EXPECT_EQ(kestrum::test::store_contents((directory.path() / "store").string()), stored);
        EXPECT_FALSE(f->instance_by_id(wall_store::wall).expired());
    }
}

TEST_F(store_damaged_record, a_record_that_cannot_be_read_refuses_the_edit_and_changes_nothing) {
    const std::string new_global_id = "2DWgwt6o1FOx7466fPk$jl";
    const auto set_global_id = [new_global_id](kestrum::file& f) {
        f.instance_by_id(wall_store::wall).set_attribute_value(wall_store::global_id, new_global_id);
    };
    const struct {
        const char* name;
        // The record that cannot be read, and whether it is damaged as well.
        std::string key;
        bool damaged;
        std::function<void(kestrum::file&)> edit;
    } cases[] = {
        {"setting a sound attribute", wall_store::attribute_key(wall_store::description), false, wall_edits[0].apply},
        {"unsetting a sound attribute", wall_store::attribute_key(wall_store::description), false,
         wall_edits[1].apply},
        {"setting a damaged attribute", wall_store::attribute_key(wall_store::description), true, wall_edits[0].apply},
        {"unsetting a damaged attribute", wall_store::attribute_key(wall_store::description), true,
         wall_edits[1].apply},
        {"removal with a damaged attribute", wall_store::attribute_key(wall_store::description), true,
         wall_edits[2].apply},
        {"removal with a sound GlobalId", wall_store::attribute_key(wall_store::global_id), false, wall_edits[2].apply},
        {"setting a sound GlobalId", wall_store::attribute_key(wall_store::global_id), false, set_global_id},
        {"setting the GlobalId of an entry", wall_store::global_id_entry_key(wall_store::wall_global_id), false,
         set_global_id},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = (directory.path() / c.name).string();
        std::unique_ptr<kestrum::file> f = c.damaged ? wall_store::open(path, log, {{c.key, "z"}})
                                                     : wall_store::open(path, log);
        const std::string stored = kestrum::test::store_contents(path);
        // A damaged record cannot be written as text, so the session's text is compared only when
        // the records are sound.
        const std::string session = c.damaged ? std::string() : kestrum::test::session_text(*f);
        f.reset();
        messages.str("");
        {
            const kestrum::test::unreadable_record unreadable(path, c.key);
            f = std::make_unique<kestrum::file>(path, kestrum::filetype::rocksdb, false, log);
            try {
                c.edit(*f);
                ADD_FAILURE() << "the edit went on without the record";
            } catch (const std::exception& e) {
                EXPECT_NE(std::string(e.what()).find("Corruption"), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(kestrum::test::store_contents(path), stored);
        if (!c.damaged) {
            EXPECT_EQ(kestrum::test::session_text(*f), session);
        }
        try {
            const express::base wall = f->instance_by_id(wall_store::wall);
            EXPECT_TRUE(std::equal_to<express::base>()(f->instance_by_guid(wall_store::wall_global_id), wall));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the wall or its GlobalId entry is gone: " << e.what();
        }
        EXPECT_TRUE(f->guid_view.find(new_global_id) == f->guid_view.end());
        EXPECT_EQ(messages.str(), "");
    }
}

} // namespace
