// Edits of a model kept in a store: an edit that throws leaves the model as it was before it, in
// the store and in what the session reads; inside a grouped edit every read sees the edit's own
// writes, and rebuilding the inverse records there gives exactly one record per reference.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rocksdb/perf_level.h>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "support/imported_store.h"
#include "support/store_records.h"

namespace {

// The polyline names #1 twice, which makes two references from one instance. The highest id is 3,
// so the next instance created gets 4.
const char* const edited_model = "#1=IFCCARTESIANPOINT((1.,2.,3.));\n"
                         "#2=IFCPOLYLINE((#1,#1));\n"
                         "#3=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,'Wall',$,$,$,$,$,$);\n";

class store_edit : public kestrum::test::imported_store_test {
protected:
    store_edit() : imported_store_test(edited_model) {}

    // Grouped edits are started through edit() on the storage and not on the file.
    kestrum::impl::rocks_db_file_storage& store() { return std::get<kestrum::impl::rocks_db_file_storage>(f->storage); }

    const kestrum::declaration* type(const char* name) const { return f->schema()->declaration_by_name(name); }

    // Compares the stored records, while session() below compares what the open model reads; an
    // undone edit has to leave both as they were.
    std::string contents() { return kestrum::test::store_contents(path()); }
    std::string session() { return kestrum::test::session_text(*f); }

    // Keeps order and duplicates, so an instance that refers twice is listed twice.
    static std::vector<std::uint32_t> ids_of(const std::vector<express::entity>& instances) {
        std::vector<std::uint32_t> ids;
        for (const express::entity& instance : instances) {
            ids.push_back(instance.id());
        }
        return ids;
    }

    std::vector<std::uint32_t> listed_ids() {
        std::vector<std::uint32_t> ids;
        for (auto it = f->id_view.begin(); !(it == f->id_view.end()); ++it) {
            ids.push_back((*it).first);
        }
        return ids;
    }
};

TEST_F(store_edit, a_setter_that_throws_changes_nothing_the_session_reads) {
    // Created and removed just to get a handle to an instance that no longer exists. The texts to
    // compare with are taken after this, so these edits are part of both.
    express::base gone = f->create(type("IfcCartesianPoint"));
    gone.set_attribute_value(0, std::vector<double>{0., 0., 0.});
    f->remove_entity(gone);
    ASSERT_TRUE(gone.expired());
    express::base polyline = f->instance_by_id(2);
    const std::string stored = contents();
    const std::string read = session();
    try {
        // The sound reference stands before the removed one, so a setter that worked through the
        // list and stored as it went would leave traces.
        polyline.set_attribute_value(0, std::vector<express::base>{f->instance_by_id(1), gone});
        ADD_FAILURE() << "a list holding a removed instance was stored";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Trying to access deleted instance reference");
    }
    EXPECT_EQ(contents(), stored);
    EXPECT_EQ(session(), read);
    std::ostringstream text;
    // Written through the handle taken before the failed edit, so what the handle itself reads is
    // checked as well as the model.
    polyline.to_string(text, true);
    EXPECT_EQ(text.str(), "#2=IFCPOLYLINE((#1,#1))");
}

TEST_F(store_edit, an_edit_that_throws_keeps_removed_instances_and_ids) {
    const express::base wall = f->instance_by_id(3);
    const std::string stored = contents();
    const std::string read = session();
    std::uint32_t abandoned_id = 0;
    // One removal and one creation, then a throw: edit() has to undo both and still let the
    // exception through to the caller.
    EXPECT_THROW(store().edit([&] {
        f->remove_entity(f->instance_by_id(3));
        abandoned_id = f->create(type("IfcCartesianPoint")).id();
        throw std::runtime_error("stopped");
    }),
                 std::runtime_error);
    EXPECT_FALSE(wall.expired());
    EXPECT_EQ(contents(), stored);
    EXPECT_EQ(session(), read);
    // The wall's id 3 is not given out again within the edit, although the wall is removed by
    // then. After the undo, 4 is free once more and goes to the next instance.
    EXPECT_EQ(abandoned_id, 4u);
    EXPECT_EQ(f->create(type("IfcCartesianPoint")).id(), abandoned_id);
}

// The store turns RocksDB's per-thread counting off while it writes; what the calling thread had
// chosen for its own use of RocksDB stays chosen.
TEST_F(store_edit, a_write_leaves_the_threads_rocksdb_perf_level_as_it_was) {
    const rocksdb::PerfLevel before = rocksdb::GetPerfLevel();
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableTime);
    f->instance_by_id(3).set_attribute_value(2, std::string("Renamed"));
    const rocksdb::PerfLevel after = rocksdb::GetPerfLevel();
    // The level belongs to the thread, so leaving it changed would carry over into tests that run
    // later on it.
    rocksdb::SetPerfLevel(before);
    EXPECT_EQ(after, rocksdb::PerfLevel::kEnableTime);
    EXPECT_EQ(static_cast<std::string>(f->instance_by_id(3).get_attribute_value(2)), "Renamed");
}

TEST_F(store_edit, reads_inside_a_grouped_edit_see_its_own_writes) {
    std::uint32_t point_id = 0;
    std::uint32_t line_id = 0;
    store().edit([&] {
        express::base point = f->create(type("IfcCartesianPoint"));
        point.set_attribute_value(0, std::vector<double>{4., 5., 6.});
        express::base line = f->create(type("IfcPolyline"));
        line.set_attribute_value(0, std::vector<express::base>{f->instance_by_id(1), point});
        const express::base unit = f->create(type("IfcSIUnit"));
        point_id = point.id();
        line_id = line.id();

        const std::vector<std::uint32_t> listed = listed_ids();
        // The new ids follow 1, 2 and 3 in the order of creation and are listed before the edit
        // has ended.
        EXPECT_EQ(listed, (std::vector<std::uint32_t>{1, 2, 3, point_id, line_id, unit.id()}));
        EXPECT_EQ(f->instances_by_type("IfcPolyline").size(), 2u);
        std::vector<std::string> types;
        for (auto it = f->types_begin(); !(it == f->types_end()); ++it) {
            types.push_back((*it)->name());
        }
        EXPECT_NE(std::find(types.begin(), types.end(), "IfcSIUnit"), types.end());
        EXPECT_EQ(ids_of(f->get_inverse(static_cast<int>(point_id), nullptr, -1)), std::vector<std::uint32_t>{line_id});

        // Rebuilt in the middle of the edit, so it must find the references of the new line as
        // well as the stored ones.
        f->build_inverses();
        // #2 refers to #1 twice and the new line once, which gives three entries. The total is 2
        // because it counts the referring instances and not their references.
        EXPECT_EQ(ids_of(f->get_inverse(1, nullptr, -1)), (std::vector<std::uint32_t>{2, 2, line_id}));
        EXPECT_EQ(f->get_total_inverses(1), 2u);
    });
    // The same answers once the edit is over show that its records were kept as the edit saw them.
    EXPECT_EQ(ids_of(f->get_inverse(static_cast<int>(point_id), nullptr, -1)), std::vector<std::uint32_t>{line_id});
    EXPECT_EQ(ids_of(f->get_inverse(1, nullptr, -1)), (std::vector<std::uint32_t>{2, 2, line_id}));
    // A second rebuild must replace the inverse records: if it added to them, #1 would have six
    // entries instead of three.
    f->build_inverses();
    EXPECT_EQ(ids_of(f->get_inverse(1, nullptr, -1)), (std::vector<std::uint32_t>{2, 2, line_id}));
    EXPECT_EQ(f->get_total_inverses(1), 2u);
}

} // namespace
