// A store's tables are compressed once: flushed tables are written plainly, and the compaction that
// closing a writable store makes leaves every table compressed with ZSTD's fastest level where
// RocksDB offers ZSTD.

#include "parse/store/store_fixture.h"

#include <rocksdb/advanced_options.h>
#include <rocksdb/convenience.h>
#include <rocksdb/table_properties.h>

#include <rocksdb/write_batch.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kestrum::test {
namespace {

using store_compression = store_fixture;

// The compression of every table, with its level where it has one ("ZSTD 1").
std::set<std::string> table_compressions(rocksdb::DB& db) {
    rocksdb::TablePropertiesCollection tables;
    EXPECT_TRUE(db.GetPropertiesOfAllTables(&tables).ok());
    std::set<std::string> names;
    for (const auto& [file, properties] : tables) {
        std::string name = properties->compression_name;
        const std::string& options = properties->compression_options;
        if (name != "NoCompression") {
            const std::size_t level = options.find("; level=");
            name += ' ';
            name += level == std::string::npos ? std::string("?")
                                               : options.substr(level + 8, options.find(';', level + 1) - level - 8);
        }
        names.insert(name);
    }
    return names;
}

TEST_F(store_compression, flushed_tables_are_plain_and_closing_compresses_them) {
    const std::vector<rocksdb::CompressionType> supported = rocksdb::GetSupportedCompressions();
    const bool zstd = std::find(supported.begin(), supported.end(), rocksdb::kZSTD) != supported.end();
    const std::string folder = directory.path().string();
    for (int id = 1; id <= 200; ++id) {
        store->create(schema.bag, id);
    }
    store.reset();
    {
        // Written and flushed with the store's own options, while no model has it.
        const std::unique_ptr<rocksdb::DB> db = open_records(folder, false);
        rocksdb::WriteBatch batch;
        for (int id = 1; id <= 200; ++id) {
            ASSERT_TRUE(batch.Put(rocksdb_key::attribute(true, static_cast<std::uint64_t>(id), 0),
                                  "G" + std::string(100, 'x'))
                            .ok());
        }
        ASSERT_TRUE(db->Write(rocksdb::WriteOptions(), &batch).ok());
        ASSERT_TRUE(db->Flush(rocksdb::FlushOptions()).ok());
        EXPECT_TRUE(table_compressions(*db).count("NoCompression") == 1);
        ASSERT_TRUE(db->Close().ok());
    }
    reopen();
    reopen(true);
    EXPECT_EQ(table_compressions(*open_records(folder, true)), std::set<std::string>{zstd ? "ZSTD 1" : "NoCompression"});
    EXPECT_EQ(store->read_attribute(*schema.bag, 200, 0), "G" + std::string(100, 'x'));
}

} // namespace
} // namespace kestrum::test
