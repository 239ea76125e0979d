// The header of a model kept in a store: a new model's default header and a copied header are each
// written as one batch, and a copy that fails part-way leaves the header as it was.

#include <memory>
#include <sstream>
#include <string>

#include <rocksdb/db.h>
#include <rocksdb/options.h>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/spf_header.h"
#include "parse/model_fixture.h"
#include "parse/store/wal_batches.h"
#include "support/temp_directory.h"

namespace {

using editing_test::model;

const char* const source_text =
    "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('A view','Another'),'2;1');\n"
    "FILE_NAME('wall.ifc','2024-05-01T13:45:09',('An author'),('An office'),'pre','system','auth');\n"
    "FILE_SCHEMA(('IFC4X3_TEST'));\nENDSEC;\nDATA;\n#1=IFCCARTESIANPOINT((0.,0.,0.));\nENDSEC;\n"
    "END-ISO-10303-21;\n";

std::string header_text(const kestrum::file& f) {
    std::ostringstream text;
    f.header->write(text);
    return text.str();
}

class store_header : public ::testing::Test {
protected:
    store_header() { log.set_output(nullptr, &messages); }

    std::string path(const std::string& name) const { return (directory.path() / name).string(); }

    // A new store at `name`, closed again.
    void make_store(const std::string& name) {
        kestrum::file made(&editing_test::test_schema(), kestrum::filetype::rocksdb, path(name), log);
    }

    // Writes one record into the closed store at `name` with RocksDB itself.
    void plant(const std::string& name, const std::string& key, const std::string& value) {
        rocksdb::Options options;
        // Without the store's merge operator, RocksDB must not compact on its own.
        options.disable_auto_compactions = true;
        rocksdb::DB* raw = nullptr;
        ASSERT_TRUE(rocksdb::DB::Open(options, path(name), &raw).ok());
        const std::unique_ptr<rocksdb::DB> db(raw);
        ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
        ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
        ASSERT_TRUE(db->Close().ok());
    }

    std::ostringstream messages;
    kestrum::logger log;
    kestrum::test::temp_directory directory;
};

TEST_F(store_header, a_new_models_default_header_is_one_batch) {
    kestrum::file made(&editing_test::test_schema(), kestrum::filetype::rocksdb, path("store"), log);
    // The schema, the first record (sequence number 1), is on disk before the store is moved into
    // place; the whole header is the one batch after it.
    EXPECT_EQ(kestrum::test::batches_written_since(path("store"), 1), 1u);
    EXPECT_NE(header_text(made).find("FILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');"),
              std::string::npos);
}

TEST_F(store_header, a_copied_header_is_one_batch) {
    model source(source_text, true);
    make_store("store");
    kestrum::file target(path("store"), kestrum::filetype::rocksdb, false, log);
    ASSERT_EQ(target.status, 0);
    const rocksdb::SequenceNumber before = kestrum::test::latest_sequence(path("store"));
    target.header->assign(*source->header);
    EXPECT_EQ(kestrum::test::batches_written_since(path("store"), before), 1u);
    EXPECT_EQ(header_text(target), header_text(*source.f));
}

TEST_F(store_header, a_copy_that_cannot_read_its_source_leaves_the_header_as_it_was) {
    make_store("source");
    {
        // What FILE_DESCRIPTION would take from the source before FILE_NAME fails to read.
        kestrum::file source(path("source"), kestrum::filetype::rocksdb, false, log);
        source.header->file_description().setimplementation_level("different");
    }
    plant("source", kestrum::rocksdb_key::header_attribute("file_name", 0), "z");
    kestrum::file source(path("source"), kestrum::filetype::rocksdb, true, log);
    ASSERT_EQ(source.status, 0);
    make_store("target");
    std::string before;
    {
        kestrum::file target(path("target"), kestrum::filetype::rocksdb, false, log);
        ASSERT_EQ(target.status, 0);
        before = header_text(target);
        try {
            target.header->assign(*source.header);
            ADD_FAILURE() << "a damaged header was copied";
        } catch (const kestrum::exception& e) {
            EXPECT_STREQ(e.what(), "Invalid data encountered");
        }
        EXPECT_EQ(header_text(target), before);
    }
    kestrum::file reopened(path("target"), kestrum::filetype::rocksdb, true, log);
    EXPECT_EQ(header_text(reopened), before);
}

} // namespace
