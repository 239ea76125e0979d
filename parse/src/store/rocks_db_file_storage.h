#pragma once

// A model kept in a RocksDB directory. The storage owns the database handle, creates instances and
// materialises stored ones on demand as records it caches for the rest of its life; attribute
// values stay in the store. Every write of one edit goes into one batch written through the
// write-ahead log, so a crash leaves the edit whole or absent.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/rocksdb_views.h"

namespace rocksdb {
class DB;
class WriteBatch;
} // namespace rocksdb

namespace kestrum {

class declaration;
class file;
class instance_data;
class schema_definition;

namespace impl {

class rocks_db_file_storage {
public:
    // Which key family a store number belongs to.
    enum class instance_ref { type_instance = 0, entity_instance = 1 };

    // Opens the store at `path` (writable ones are created when missing). A store that cannot be
    // opened (none there for a read-only open, locked, damaged) leaves the storage closed; this
    // never throws for it.
    rocks_db_file_storage(const std::string& path, file* owner, bool read_only);
    rocks_db_file_storage(const rocks_db_file_storage&) = delete;
    rocks_db_file_storage& operator=(const rocks_db_file_storage&) = delete;
    // A writable store is flushed and compacted before it is closed.
    ~rocks_db_file_storage();

    bool is_open() const noexcept { return db_ != nullptr; }
    bool read_only() const noexcept { return read_only_; }

    // Sets `schema` to the model's schema, named by the single schema identifier stored in the
    // header; false when there is no single name or no schema of that name can be found.
    bool read_schema(const schema_definition*& schema) const;

    // The owner's schema (through which enumeration values and declaration records are read).
    const schema_definition* schema() const;

    // A new blank instance. An entity with id -1 takes the owner's next free id, counted from the
    // largest id stored; a typed value takes a number no stored typed value has, which is also its
    // id. A read-only store, an id in use or a declaration that is neither an entity nor a type
    // declaration throws, writing nothing.
    express::base create(const declaration* decl, int id);

    // The entity with this id (read as unsigned 32 bits); kestrum::exception "Instance #<id> not found".
    express::base instance_by_id(int id);

    // The instance stored under `number`, materialised and cached on first use. A number without a
    // declaration record (or beyond 32 bits) throws kestrum::exception "Instance #<n> not found";
    // a damaged declaration record std::runtime_error "Invalid declaration record of instance #<n>";
    // a record of the other kind std::runtime_error "Incorrect reference".
    express::base assert_existance(std::uint64_t number, instance_ref kind);

    // The largest entity id stored; 0 for none.
    std::uint32_t largest_stored_id() const;

    // Forgets every cached record; handles to them expire.
    void reset_identity_cache();

    // The raw database, for the record writers of the model.
    rocksdb::DB* database() const noexcept { return db_.get(); }

private:
    struct database_closer {
        bool read_only;
        void operator()(rocksdb::DB* db) const noexcept;
    };

    void refuse_writes_if_read_only() const;
    std::shared_ptr<instance_data> make_record(const declaration* decl, std::uint32_t id);
    // The declaration record, the type-list entry and the derived markers of a new instance.
    void register_new(rocksdb::WriteBatch& batch, const declaration& decl, std::uint32_t number) const;
    std::uint32_t next_type_instance_number();

    std::unique_ptr<rocksdb::DB, database_closer> db_;
    file* file_;
    std::map<std::uint32_t, std::shared_ptr<instance_data>> entity_cache_;
    std::map<std::uint32_t, std::shared_ptr<instance_data>> type_instance_cache_;
    std::mutex cache_mutex_;
    bool id_counter_checked_ = false;
    // The next number for a typed value, found once from the largest one stored.
    std::optional<std::uint64_t> next_type_number_;
    bool read_only_;

public:
    rocksdb_set_view<unsigned long> instance_ids_;
    rocksdb_map_adapter<unsigned long, std::string> type_lists_;
    rocksdb_map_adapter<std::string, unsigned long> guids_;
    rocksdb_map_adapter<std::tuple<int, int, int>, std::vector<std::uint32_t>> inverses_;
};

} // namespace impl
} // namespace kestrum
