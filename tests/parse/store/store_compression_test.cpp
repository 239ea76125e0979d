// A store's tables are compressed once: flushed tables are written plainly, and the compaction that
// closing a writable store makes leaves every table compressed with ZSTD's fastest level where
// RocksDB offers ZSTD.

#include "parse/store/store_fixture.h"
#include "store/guarded_database.h"

#include <rocksdb/advanced_options.h>
#include <rocksdb/convenience.h>
#include <rocksdb/table_properties.h>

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
    for (int id = 1; id <= 200; ++id) {
        store->create(schema.bag, id);
        store->write_attribute(*schema.bag, static_cast<std::uint64_t>(id), 0, "G" + std::string(100, 'x'));
    }
    // The store's database() passes no flush on: it is made to the database behind it.
    ASSERT_TRUE(static_cast<impl::guarded_database*>(store->database())
                    ->with_database([](rocksdb::DB& db) { return db.Flush(rocksdb::FlushOptions()); })
                    .ok());
    EXPECT_EQ(table_compressions(*store->database()), std::set<std::string>{"NoCompression"});
    reopen(true);
    EXPECT_EQ(table_compressions(*store->database()), std::set<std::string>{zstd ? "ZSTD 1" : "NoCompression"});
    EXPECT_EQ(store->read_attribute(*schema.bag, 200, 0), "G" + std::string(100, 'x'));
}

} // namespace
} // namespace kestrum::test
