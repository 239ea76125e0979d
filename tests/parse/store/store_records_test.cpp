// Records of a store as the model reads and writes them: damaged values planted with RocksDB
// itself, type lists emptied and grown again, and the upkeep of inverse records.

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <gtest/gtest.h>

#include "../../../programs/store_conversion.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/schema.h"
#include "parse/model_fixture.h"
#include "support/imported_store.h"
#include "support/store_records.h"
#include "support/temp_directory.h"

namespace {

using editing_test::model;
using kestrum::test::stored_number;

const char* const store_records_data =
    "#1=IFCCARTESIANPOINT((1.,2.,3.));\n"
    "#2=IFCPOLYLINE((#1,#1));\n"
    "#3=IFCPROPERTYSINGLEVALUE('Bits',$,IFCBINARY(\"1A\"),$);\n"
    "#4=IFCCARTESIANPOINTLIST3D(((0.,0.,0.)),('a','b'));\n"
    "#5=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n";

class store_records : public ::testing::Test {
protected:
    store_records() {
        log.set_output(nullptr, &messages);
        model source(store_records_data);
        kestrum::file target(source->schema(), kestrum::filetype::rocksdb, path(), log);
        kestrum_programs::model_copier(*source.f, target).copy();
    }

    std::string path() const { return directory.path().string() + "/store"; }

    // Writes one record with RocksDB itself while no model has the store open.
    void plant(const std::string& key, const std::string& value) {
        rocksdb::DB* raw = nullptr;
        // Without the store's merge operator, RocksDB must not compact on its own.
        rocksdb::Options options;
        options.disable_auto_compactions = true;
        const rocksdb::Status opened = rocksdb::DB::Open(options, path(), &raw);
        ASSERT_TRUE(opened.ok()) << opened.ToString();
        const std::unique_ptr<rocksdb::DB> db(raw);
        const rocksdb::Status written = db->Put(rocksdb::WriteOptions(), key, value);
        ASSERT_TRUE(written.ok()) << written.ToString();
        // Flushed, the record needs no replay of the log by the next opening.
        ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
        ASSERT_TRUE(db->Close().ok());
    }

    // The record under `key`, read beside the model; empty when it is absent.
    std::string stored(const std::string& key) { return kestrum::test::stored_record(path(), key).value_or(""); }

    std::ostringstream messages;
    kestrum::logger log;
    kestrum::test::temp_directory directory;
};

TEST_F(store_records, damaged_values_throw_when_read_and_never_crash) {
    struct row {
        const char* what;
        int id;
        int attribute;
        std::string value;
    };
    const std::vector<row> rows = {
        {"reference with a bad marker", 2, 0, "Px" + stored_number(1)},
        {"torn list of references", 2, 0, "Pi" + stored_number(1) + "ab"},
        {"single reference with a bad marker", 3, 3, "Jx" + stored_number(1)},
        {"overrunning list of strings", 4, 1, "N" + stored_number(50) + "abc"},
        {"enumeration of 16 bytes", 5, 1, "I" + stored_number(0) + std::string(7, '\0')},
        {"enumeration naming no enumeration", 5, 1, "I" + stored_number(0) + stored_number(0)},
        {"unknown tag", 1, 0, "Z"},
        {"empty value", 1, 0, ""},
    };
    for (const row& r : rows) {
        plant(kestrum::rocksdb_key::attribute(true, static_cast<std::uint64_t>(r.id), static_cast<std::uint64_t>(r.attribute)),
              r.value);
        kestrum::file f(path(), kestrum::filetype::rocksdb, true, log);
        ASSERT_EQ(f.status, 0);
        const express::base instance = f.instance_by_id(r.id);
        try {
            std::ostringstream one;
            instance.to_string(one, true);
            ADD_FAILURE() << r.what << " was read";
        } catch (const std::exception& e) {
            // A single reference is read through the read view, which reports it as
            // std::runtime_error; every other kind as kestrum::exception.
            EXPECT_STREQ(e.what(), "Invalid data encountered") << r.what;
        }
        std::ostringstream text;
        EXPECT_THROW(text << f, kestrum::exception) << r.what;
    }
}

TEST_F(store_records, an_emptied_type_list_stays_and_grows_again_after_reopening) {
    const std::string list_key = [&] {
        kestrum::file f(path(), kestrum::filetype::rocksdb, false, log);
        const kestrum::declaration* type = f.schema()->declaration_by_name("IfcSIUnit");
        f.remove_entity(f.instance_by_id(5));
        const std::string key = kestrum::rocksdb_key::type_list(static_cast<std::uint64_t>(type->schema_index()));
        EXPECT_EQ(stored(key), "");
        EXPECT_TRUE(f.instances_by_type(type).empty());
        return key;
    }();
    kestrum::file f(path(), kestrum::filetype::rocksdb, false, log);
    const express::base unit = f.create(f.schema()->declaration_by_name("IfcSIUnit"));
    EXPECT_EQ(unit.id(), 5u);
    EXPECT_EQ(stored(list_key), stored_number(5));
}

TEST_F(store_records, withdrawing_a_reference_no_record_lists_is_logged_once) {
    kestrum::file f(path(), kestrum::filetype::rocksdb, false, log);
    const kestrum::entity* polyline = f.schema()->declaration_by_name("IfcPolyline")->as_entity();
    const express::base point = f.instance_by_id(1);
    f.unregister_inverse(2, polyline, point, 0);
    f.unregister_inverse(2, polyline, point, 0);
    EXPECT_EQ(messages.str().find("Unregistering"), std::string::npos);
    f.unregister_inverse(2, polyline, point, 0);
    EXPECT_NE(messages.str().find("Unregistering non-existant inverse #2 on instance #1 at attribute 0"),
              std::string::npos)
        << messages.str();
    EXPECT_EQ(stored(kestrum::rocksdb_key::inverse(1, static_cast<std::uint64_t>(polyline->schema_index()), 0)),
              "");
}

TEST_F(store_records, typed_values_stored_before_every_type_list_are_never_types) {
    {
        kestrum::file f(path(), kestrum::filetype::rocksdb, false, log);
        // Typed values are numbered from 1, so their records sort before every type list.
        express::base label = f.create(f.schema()->declaration_by_name("IfcLabel"));
        label.set_attribute_value(0, std::string("x"));
        EXPECT_EQ(label.id(), 2u);
    }
    kestrum::file f(path(), kestrum::filetype::rocksdb, true, log);
    std::vector<std::string> types;
    for (auto it = f.types_begin(); !(it == f.types_end()); ++it) {
        ASSERT_NE((*it)->as_entity(), nullptr) << (*it)->name();
        types.push_back((*it)->name());
    }
    EXPECT_EQ(types.size(), 5u);
}

} // namespace
