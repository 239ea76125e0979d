#include "store/store_opening.h"

#include "kestrum/rocksdb_key.h"
#include "kestrum/rocksdb_views.h"
#include "kestrum/schema.h"
#include "store/store_write.h"
#include "store/value_codec.h"

#include <rocksdb/cache.h>
#include <rocksdb/convenience.h>
#include <rocksdb/db.h>
#include <rocksdb/env.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/merge_operator.h>
#include <rocksdb/options.h>
#include <rocksdb/slice_transform.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <cstdarg>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kestrum::impl {

namespace {

namespace fs = std::filesystem;

// Type lists and inverse records grow by appending: the operands are concatenated after the
// existing value, in order, and never combined ahead of a full merge.
class ConcatenateIdMergeOperator : public rocksdb::AssociativeMergeOperator {
public:
    const char* Name() const override { return "ConcatenateIdMergeOperator"; }

    bool FullMergeV2(const MergeOperationInput& in, MergeOperationOutput* out) const override {
        out->new_value.clear();
        if (in.existing_value != nullptr) {
            out->new_value.append(in.existing_value->data(), in.existing_value->size());
        }
        for (const rocksdb::Slice& operand : in.operand_list) {
            out->new_value.append(operand.data(), operand.size());
        }
        return true;
    }

    bool Merge(const rocksdb::Slice&, const rocksdb::Slice*, const rocksdb::Slice&, std::string*,
               rocksdb::Logger*) const override {
        return false;
    }
};

// The family of a record key, its first two bytes ("i|", "t|", "v|" and so on), under which the
// write buffer remembers where it inserted last. A range deletion's start key is left out: RocksDB
// files range deletions in a list of their own but would start their insertion from the place a
// record of the same family took in the other list, which corrupts both. Every range the store
// deletes starts at a prefix that ends with "|" (see batch_delete_range), and no record key does.
class record_family : public rocksdb::SliceTransform {
public:
    static constexpr std::size_t bytes = 2;

    const char* Name() const override { return "kestrum.record_family"; }
    rocksdb::Slice Transform(const rocksdb::Slice& key) const override { return {key.data(), bytes}; }
    bool InDomain(const rocksdb::Slice& key) const override {
        return key.size() > bytes && key[key.size() - 1] != '|';
    }
};

// RocksDB's own diagnostics are not kept: its info log would be made, or the one found there
// renamed, in every directory it is pointed at before it even knows whether a store is there.
class discarded_info_log : public rocksdb::Logger {
public:
    using rocksdb::Logger::Logv;
    void Logv(const char*, va_list) override {}
};

constexpr std::size_t block_cache_bytes = std::size_t{1} << 30;
constexpr double bloom_bits_per_key = 10;
constexpr std::size_t write_buffer_bytes = std::size_t{256} << 20;

rocksdb::Options store_options(bool create) {
    rocksdb::Options options;
    options.create_if_missing = create;
    // A store that appeared since the directory was found empty is not written over.
    options.error_if_exists = create;
    options.info_log = std::make_shared<discarded_info_log>();
    // Edits not yet flushed live only in the write-ahead log. A crash can leave its last record
    // incomplete, which is passed over; damage anywhere before it is refused, where the default
    // recovery would stop replaying there without a word and drop every later edit.
    options.wal_recovery_mode = rocksdb::WALRecoveryMode::kTolerateCorruptedTailRecords;
    options.merge_operator = std::make_shared<ConcatenateIdMergeOperator>();
    const std::vector<rocksdb::CompressionType> supported = rocksdb::GetSupportedCompressions();
    options.compression = std::find(supported.begin(), supported.end(), rocksdb::kZSTD) != supported.end()
                              ? rocksdb::kZSTD
                              : rocksdb::kNoCompression;
    // Tables are compressed once, where they stay: flushes write level 0 plainly, and compaction,
    // the closing one included, writes every deeper level compressed. A flushed table is always
    // compacted again, so compressing it would be lost work. (A bottommost-only setting would not
    // do: RocksDB then takes a lone level-0 table for compressed and moves it down unchanged.)
    options.compression_per_level = {rocksdb::kNoCompression, options.compression};
    // ZSTD's fastest level: the closing compaction compresses the whole model on the core that
    // imports it, and the default level makes it take a third longer for a store a twentieth smaller.
    options.compression_opts.level = 1;
    // Point reads of records that are absent are common (creating an instance checks that its id
    // is free, setting a value reads the one it replaces, nulls are absent records): a Bloom
    // filter on whole keys answers most of them without reading a block. The write buffer keeps
    // none: a filter of its size misses the cache on every record written into it, which cost
    // more than the search it spares the reads that reach the write buffer (reads of the records
    // that instances made in the session lack are answered before they reach the database).
    rocksdb::BlockBasedTableOptions table;
    table.block_cache = rocksdb::NewLRUCache(block_cache_bytes);
    table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(bloom_bits_per_key));
    options.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
    // A model of some hundred megabytes is taken in by a single write buffer, flushed once when
    // the store is closed, instead of in many small tables that compaction merges again and again.
    options.write_buffer_size = write_buffer_bytes;
    // An edit's batch arrives sorted by key, and the keys of one family ("i|", "t|", "v|" and so
    // on) follow each other closely: the write buffer starts each insertion where the last one of
    // the same family ended instead of searching its whole list again.
    options.memtable_insert_with_hint_prefix_extractor = std::make_shared<record_family>();
    return options;
}

std::string schema_record_key() { return rocksdb_key::header_attribute("file_schema", 0); }

void close(rocksdb::DB* db) noexcept {
    if (db != nullptr) {
        db->Close().PermitUncheckedError();
        delete db;
    }
}

store_opening failed(rocksdb::DB* db, std::string failure) {
    close(db);
    return {nullptr, std::move(failure)};
}

// Why no store can be made at `path`, or nothing when it is a missing or empty directory; sets
// `missing` for a missing one.
std::string refusal_to_create(const std::string& path, bool& missing) {
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    missing = status.type() == fs::file_type::not_found;
    if (missing) {
        return {};
    }
    if (error) {
        return error.message();
    }
    if (!fs::is_directory(status)) {
        return "the path is not a directory";
    }
    const fs::directory_iterator entries(path, error);
    if (error) {
        return error.message();
    }
    return entries == fs::directory_iterator() ? std::string() : "the directory is not empty";
}

// Removes a store this process has just made in a directory that was missing or empty.
void discard_new_store(const std::string& path, bool was_missing) noexcept {
    std::error_code ignored;
    if (was_missing) {
        fs::remove_all(path, ignored);
        return;
    }
    for (fs::directory_iterator it(path, ignored), end; !ignored && it != end; it.increment(ignored)) {
        std::error_code not_removed;
        fs::remove_all(it->path(), not_removed);
    }
}

} // namespace

store_opening open_store(const std::string& path, bool read_only) {
    const rocksdb::Options options = store_options(false);
    rocksdb::DB* db = nullptr;
    // A read-only open writes nothing, so it is what tells whether a store is there: a writable
    // open of a directory without one would leave a lock file, or the directory itself, behind.
    rocksdb::Status status = rocksdb::DB::OpenForReadOnly(options, path, &db, false);
    if (!status.ok()) {
        return failed(db, status.ToString());
    }
    std::string schema;
    status = db->Get(rocksdb::ReadOptions(), schema_record_key(), &schema);
    if (status.IsNotFound()) {
        return failed(db, "the directory holds no store");
    }
    if (!status.ok()) {
        return failed(db, status.ToString());
    }
    if (read_only) {
        return {db, {}};
    }
    close(db);
    db = nullptr;
    status = rocksdb::DB::Open(options, path, &db);
    if (!status.ok()) {
        return failed(db, status.ToString());
    }
    return {db, {}};
}

store_opening create_store(const std::string& path, const schema_definition& schema) {
    bool missing = false;
    if (std::string refusal = refusal_to_create(path, missing); !refusal.empty()) {
        return {nullptr, std::move(refusal)};
    }
    rocksdb::DB* db = nullptr;
    const rocksdb::Status status = rocksdb::DB::Open(store_options(true), path, &db);
    if (!status.ok()) {
        // Only an empty directory RocksDB made is taken away again; one that is not empty may be
        // another process's store by now.
        if (missing) {
            std::error_code ignored;
            fs::remove(path, ignored);
        }
        return failed(db, status.ToString());
    }
    // The schema is recorded at once, so that the directory holds a store from its first moment.
    try {
        std::string names;
        serialize(names, std::vector<std::string>{schema.name()});
        rocksdb::WriteBatch batch;
        batch_put(batch, schema_record_key(), names);
        write_batch(*db, batch);
    } catch (const std::exception& e) {
        close(db);
        discard_new_store(path, missing);
        return {nullptr, e.what()};
    }
    return {db, {}};
}

} // namespace kestrum::impl
