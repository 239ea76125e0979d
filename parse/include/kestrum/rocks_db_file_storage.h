#pragma once

// A model kept in a RocksDB directory. The storage owns the database handle, creates instances and
// materialises stored ones on demand as records it caches for the rest of its life; attribute
// values stay in the store. Every write of one edit goes into one batch written through the
// write-ahead log, so a crash leaves the edit whole or absent.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/library_call.h"
#include "kestrum/rocksdb_views.h"
#include "kestrum/variant_array.h"
#include "kestrum/variant_map.h"

namespace kestrum {

class declaration;
class entity;
class file;
class instance_data;
class schema_definition;

namespace impl {

class guarded_database;
class identity_cache;
class open_cursors;
class pending_writes;
class rocks_db_file_storage;
struct store_opening;

// GlobalId text to instance in a store. Look-ups and changes go through the storage's current
// edit, so a step of an edit sees the GlobalIds the steps before it filed or dropped. Only texts
// of 22 characters are GlobalIds; the view is reached by text and never walked.
class store_guid_view {
public:
    using key_type = std::string;

    class iterator {
    public:
        iterator() = default;
        iterator(std::string key, express::base instance) : entry_(std::in_place, std::move(key), std::move(instance)) {}

        std::pair<std::string, express::base> operator*() const { return *entry_; }
        iterator& operator++() {
            entry_.reset();
            return *this;
        }
        bool operator==(const iterator& other) const {
            return entry_.has_value() == other.entry_.has_value() && (!entry_ || entry_->first == other.entry_->first);
        }

    private:
        std::optional<std::pair<std::string, express::base>> entry_;
    };

    explicit store_guid_view(rocks_db_file_storage* storage) : storage_(storage) {}

    iterator end() const { return {}; }
    iterator find(const std::string& text) const;
    // An entry already filed under the text stays: (its position, false).
    std::pair<iterator, bool> insert(const std::pair<std::string, express::base>& entry) const;
    std::size_t erase(const std::string& text) const;

private:
    rocks_db_file_storage* storage_;
};

// Instance id to instance in a store: the stored entities in id order, each materialised as it is
// reached. Erasing an id deletes every record of the entity as one edit of the storage.
class store_id_view
    : public set_to_map_transformer<rocksdb_set_view<unsigned long>, std::function<express::base(unsigned long)>> {
public:
    store_id_view(rocks_db_file_storage* storage, rocksdb_set_view<unsigned long>* ids,
                  std::function<express::base(unsigned long)> instance)
        : set_to_map_transformer(ids, std::move(instance)), storage_(storage) {}

    // 1 when the entity had records, 0 when it had none.
    std::size_t erase(unsigned long id) const;

private:
    rocks_db_file_storage* storage_;
};

class rocks_db_file_storage {
public:
    // Which key family a store number belongs to.
    enum class instance_ref { type_instance = 0, entity_instance = 1 };

    // The entity types that have (or had) a type list, in the order of their declaration indices.
    class rocksdb_types_iterator {
    public:
        static const std::string prefix_;

        rocksdb_types_iterator() = default;
        explicit rocksdb_types_iterator(const rocks_db_file_storage* storage);

        // Any key but a type list, or an index beyond the schema, gives the schema's first declaration.
        const declaration* operator*() const;
        rocksdb_types_iterator& operator++();
        bool operator==(const rocksdb_types_iterator& other) const;

    private:
        // Moves to the first type list at or after the cursor's key, or to the end.
        void settle();

        const rocks_db_file_storage* storage_ = nullptr;
        store_cursor cursor_;
    };

    using id_view = store_id_view;

    // Opens the store at `path`, never making one. A path that holds no store (RocksDB cannot open
    // it, or no schema is recorded in it) and a store that cannot be opened now (locked by a
    // writer, damaged, its write-ahead log among it, or RocksDB's background threads that cannot
    // start) leave the storage closed, the reason in `failure()` and the directory as it was; this
    // never throws for them. A database whose open failed for a thread is left open in the
    // process, holding the store's lock, for RocksDB cannot close it.
    rocks_db_file_storage(const std::string& path, file* owner, bool read_only);
    // Takes the database of `opening`, a store made by the library (writable, `read_only` false) or
    // opened; without one the storage is closed with the reason in `failure()`. A store just made
    // that is let go before the storage is whole goes with the opening.
    rocks_db_file_storage(store_opening opening, file* owner, bool read_only);
    rocks_db_file_storage(const rocks_db_file_storage&) = delete;
    rocks_db_file_storage& operator=(const rocks_db_file_storage&) = delete;
    // A writable store is flushed and compacted before it is closed; what fails then goes unsaid
    // (`close` says it). A store that stopped is left as it is (see below).
    ~rocks_db_file_storage();

    // RocksDB is not exception-safe: a store, writable or read-only, whose RocksDB call threw (a
    // write, a read, an iterator's making or step, a flush; memory running out, most often) stops.
    // That call and every later read, edit, step and close, through the storage, its views and
    // iterators, throw kestrum::exception "The store stopped after memory ran out:
    // its last edit may have been written; ..." (or what else RocksDB threw). Nothing waits on
    // RocksDB or closes the database afterwards, nor steps an iterator whose step threw: they are
    // left, the lock with them, to the end of the process, and only a new process opens the store
    // again (a writable open in this process, by whatever name of its folder, says that it stopped;
    // a read-only store holds no lock, and is not named for it). Nor is RocksDB cancellation-safe: a
    // thread cancelled in one of its calls ends at its next cancellation point after the call. An
    // edit ended that was never begun stops the store the same way, its reason "an internal error".

    // Flushes and compacts a writable store and closes it, throwing `kestrum::exception` with
    // RocksDB's status text when any of these steps fails: a store whose closing failed may hold
    // its last edits only in its write-ahead log, or be left unopenable. The storage is closed
    // afterwards either way. Every later read or edit, through the storage, its views, copies of
    // them or the iterators and cursors taken from them before the close, throws kestrum::exception
    // "The store is closed"; closing it again does nothing. Closing needs the storage to itself: no
    // other thread may read it meanwhile.
    void close();

    bool is_open() const noexcept { return db_ != nullptr; }
    // Why the storage is closed: RocksDB's status text or what the directory holds.
    const std::string& failure() const noexcept { return failure_; }
    bool read_only() const noexcept { return read_only_; }

    // Sets `schema` to the model's schema, named by the single schema identifier stored in the
    // header; false when there is no single name or no schema of that name can be found.
    bool read_schema(const schema_definition*& schema) const;

    // The owner's schema (through which enumeration values and declaration records are read).
    const schema_definition* schema() const;

    // ----- Edits -----
    // Every change of the model happens inside an edit; edits nest, and the outermost one writes
    // all their changes as one batch through the write-ahead log when it is committed. Every read
    // made meanwhile (point reads, the by-id view, type lists, inverse records) sees the edit's
    // own changes. An edit left without commit (an exception) writes nothing and leaves the model
    // as it was: the instances it created are forgotten, those it erased come back, and the next
    // new ids are those it would have taken. Beginning an edit of a store opened read-only throws
    // kestrum::exception "Cannot write to a store opened read-only".
    //
    // Whatever begins an edit ends it once, with a commit or an abandon. A commit that fails (its
    // batch cannot be made or written) abandons the edit itself, so its caller has nothing left to
    // undo. An end without a begin is an internal error that stops the store (see below): edits
    // would otherwise take themselves for the outermost and be written in pieces.
    void begin_edit();
    void commit_edit();
    void abandon_edit() noexcept;
    // Runs `change` as one edit: written when it ends well, dropped when it throws. A cancellation
    // asked for before acts as it begins; none acts within it.
    template <typename Change>
    decltype(auto) edit(Change change) {
        const library_call call;
        edit_in_progress begun(*this);
        if constexpr (std::is_void_v<decltype(change())>) {
            change();
            begun.commit();
        } else {
            decltype(auto) result = change();
            begun.commit();
            return result;
        }
    }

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

    // ----- Attribute values -----
    // Decodes attribute record i of the record into slot 0 of `cell`, a row of one slot (an absent
    // record leaves the slot as it is). A record that fails to decode throws kestrum::exception
    // "Invalid data encountered".
    void read_slot(const instance_data& record, std::size_t i, variant_array& cell);
    // Stores slot 0 of `cell` as attribute record i of the record, within the current edit.
    void store_slot(const instance_data& record, const variant_array& cell, std::size_t i);
    // One attribute record, encoded, written as an edit of its own. And the record as it is now
    // (within the edit in progress).
    void write_attribute(const declaration& decl, std::uint64_t number, std::uint64_t index, std::string bytes);
    std::optional<std::string> read_attribute(const declaration& decl, std::uint64_t number, std::uint64_t index) const;

    // ----- Type lists, inverse records, deletion -----
    void add_type_ref(const express::base& instance);
    void remove_type_ref(const express::base& instance);
    // The instances listed in the type list of `decl`, in the order they were added.
    std::vector<express::base> instances_of_type(const declaration* decl);
    void register_inverse(std::uint32_t referencing_id, const entity* referencing_entity, int referenced_id,
                          int attribute_index);
    // False when the record does not list the reference, which is logged as an error when
    // `report_missing`.
    bool unregister_inverse(std::uint32_t referencing_id, const entity* referencing_entity,
                            const express::base& referenced, int attribute_index, bool report_missing = true);
    // Drops every inverse record, for a rebuild.
    void clear_inverses();
    // Calls `visit` with (declaration index, attribute index, referencing id) for each reference to
    // instance #referenced, by declaration and attribute, in registration order within each.
    void for_each_inverse(std::uint32_t referenced,
                          const std::function<void(std::uint64_t, std::uint64_t, std::uint32_t)>& visit);
    // Drops every inverse record that involves the instance.
    void process_deletion_inverse(const express::base& instance);
    // Deletes the entities' records and forgets their cached records.
    void erase_instances(const std::vector<std::uint32_t>& ids);
    // Deletes every record of entity #id as one edit and forgets its cached record; false, writing
    // nothing, when it has none.
    bool erase_entity_records(std::uint64_t id);

    // ----- Exchange-file text -----
    // Writes every stored entity as a line "#id=NAME(...);", in id order, as the data section of an
    // exchange file. It is one pass over the entity records (outside any edit) that keeps none of
    // the blocks it reads in the block cache and materialises no instance: references are written
    // from their stored numbers and typed values from their records, so the session's cached
    // instances stay as they were and handles to them stay valid. A damaged record, a reference to
    // an instance that is not stored and a typed value that contains itself throw, after an Error
    // naming the instance they spoil is logged.
    void write_instances(std::ostream& os) const;

    // ----- GlobalIds (through the current edit) -----
    std::optional<std::uint64_t> find_guid(const std::string& text);
    bool insert_guid(const std::string& text, std::uint64_t id);
    bool erase_guid(const std::string& text);


private:
    // An edit begun, abandoned when it is let go uncommitted; its commit takes the undo over.
    class edit_in_progress {
    public:
        explicit edit_in_progress(rocks_db_file_storage& storage) : storage_(&storage) { storage.begin_edit(); }
        edit_in_progress(const edit_in_progress&) = delete;
        edit_in_progress& operator=(const edit_in_progress&) = delete;
        ~edit_in_progress() {
            if (storage_ != nullptr) {
                storage_->abandon_edit();
            }
        }
        void commit() { std::exchange(storage_, nullptr)->commit_edit(); }

    private:
        rocks_db_file_storage* storage_;
    };

    // Stops the store for an end of an edit that was never begun.
    void edit_count_broken() const noexcept;

    struct database_closer {
        void operator()(guarded_database* db) const noexcept;
    };

    // The open database; kestrum::exception "The store is closed" once it is closed, and the reason
    // once it stopped.
    const guarded_database& database_in_use() const;

    std::shared_ptr<instance_data> make_record(const declaration* decl, std::uint32_t id);
    // The derived markers of a new entity.
    void mark_derived(const entity& ent, std::uint32_t number);
    std::uint32_t next_type_instance_number();
    // The value under `key` as the current edit leaves it.
    std::optional<std::string> read(const std::string& key) const;
    std::vector<std::uint32_t> inverse_ids(const std::string& key) const;
    // Drops the handles kept of type lists, once an edit may have changed them.
    void forget_type_lists();
    void write_ids(const std::string& key, const std::vector<std::uint32_t>& ids);

    std::unique_ptr<guarded_database, database_closer> db_;
    // What the views reach the database by, cut when it is closed.
    std::shared_ptr<store_link> link_;
    // The cursors taken from the views, closed before the database (and so destroyed before it).
    std::unique_ptr<open_cursors> cursors_;
    std::string failure_;
    file* file_;
    // The records of the entities and of the typed values materialised so far, by number.
    std::unique_ptr<identity_cache> entity_cache_;
    std::unique_ptr<identity_cache> type_instance_cache_;
    // The instances of each type list asked for, as handles to cached records, kept while nothing
    // is edited: asking again for a type costs a copy, not a read and a look-up per instance.
    // Dropped whenever an edit ends and whenever cached records are forgotten.
    std::map<std::uint64_t, std::vector<express::base>> type_list_handles_;
    // Guards the type lists' handles; the identity caches guard themselves.
    std::mutex cache_mutex_;
    bool id_counter_checked_ = false;
    // The next number for a typed value, found once from the largest one stored.
    std::optional<std::uint64_t> next_type_number_;
    bool read_only_;
    // The changes of the edit in progress, and how deeply edits are nested.
    std::unique_ptr<pending_writes> pending_;
    int edit_depth_ = 0;
    // The records the edit in progress created, so that an abandoned edit leaves none behind, and
    // those it erased, kept alive until it is written so that an abandoned edit gives them back
    // with every handle to them still valid.
    std::vector<std::pair<instance_ref, std::uint32_t>> created_;
    std::vector<std::shared_ptr<instance_data>> erased_;
    // The counters of new ids as they were when the outermost edit began.
    std::uint32_t saved_max_id_ = 0;
    bool saved_id_counter_checked_ = false;
    std::optional<std::uint64_t> saved_next_type_number_;

public:
    rocksdb_set_view<unsigned long> instance_ids_;
    id_view by_id_;
    rocksdb_map_adapter<unsigned long, std::string> type_lists_;
    rocksdb_map_adapter<std::string, unsigned long> guids_;
    store_guid_view by_guid_;
    rocksdb_map_adapter<std::tuple<int, int, int>, std::vector<std::uint32_t>> inverses_;
};

} // namespace impl
} // namespace kestrum
