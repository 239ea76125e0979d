#include "kestrum/rocks_db_file_storage.h"

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/schema.h"
#include "store/closed_store.h"
#include "store/guarded_database.h"
#include "kestrum/library_call.h"
#include "store/identity_cache.h"
#include "store/instance_keys.h"
#include "store/open_cursors.h"
#include "store/pending_writes.h"
#include "store/stored_declaration.h"
#include "store/store_opening.h"
#include "store/store_write.h"
#include "store/value_codec.h"

#include <rocksdb/options.h>
#include <rocksdb/write_batch.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string_view>

namespace kestrum::impl {

namespace {

constexpr std::uint64_t largest_store_number = std::numeric_limits<std::uint32_t>::max();

std::string declaration_record_key(bool is_entity, std::uint64_t number) {
    return rocksdb_key::instance(is_entity, number) + '_';
}

std::string not_found(std::uint64_t number) { return "Instance #" + std::to_string(number) + " not found"; }

// A storage is opened within a call of the libraries, or directly by their tests; either way the
// opening holds cancellation off, as the rest of the storage's making reaches no system call.
store_opening opened_within_a_call(const std::string& path, bool read_only) {
    const held_cancellation held;
    return open_store(path, read_only);
}

// The number of the last key under `prefix` whose 16 digits are followed by "|", i.e. of an
// instance record; type lists, which share the "t|" prefix but end after their digits, are passed.
std::uint64_t largest_instance_number(const guarded_database& db, const std::string& prefix) {
    constexpr std::size_t digits = 16;
    const std::unique_ptr<rocksdb::Iterator> it = db.new_iterator(rocksdb::ReadOptions());
    // Every digit sorts before '~', so this lands on the last key under the prefix.
    for (it->SeekForPrev(prefix + '~'); it->Valid(); it->Prev()) {
        const rocksdb::Slice key = it->key();
        if (!key.starts_with(prefix)) {
            break;
        }
        if (key.size() > prefix.size() + digits && key[prefix.size() + digits] == '|') {
            return key_number(std::string_view(key.data() + prefix.size(), digits));
        }
    }
    if (!it->status().ok()) {
        throw exception(it->status().ToString());
    }
    return 0;
}

// The largest number that an instance record under `prefix` carries written as keys are written
// (16 lower-case hexadecimal digits and "|"); 0 for none. Keys written otherwise sort apart from
// these and are passed: no record the storage asks for can be one of them.
std::uint64_t largest_written_number(const guarded_database& db, const std::string& prefix) {
    constexpr std::size_t digits = 16;
    const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const std::unique_ptr<rocksdb::Iterator> it = db.new_iterator(rocksdb::ReadOptions());
    for (it->SeekForPrev(prefix + '~'); it->Valid(); it->Prev()) {
        const rocksdb::Slice key = it->key();
        if (!key.starts_with(prefix)) {
            break;
        }
        const std::string_view text(key.data() + prefix.size(), key.size() - prefix.size());
        if (text.size() > digits && text[digits] == '|' &&
            std::all_of(text.begin(), text.begin() + digits, lower_hex)) {
            return key_number(text.substr(0, digits));
        }
    }
    if (!it->status().ok()) {
        throw exception(it->status().ToString());
    }
    return 0;
}

} // namespace

void rocks_db_file_storage::database_closer::operator()(guarded_database* db) const noexcept { dispose(db); }

// A close runs whole: a cancellation takes effect before it starts, or at the next call after it.
void rocks_db_file_storage::close() {
    if (db_ == nullptr) {
        return;
    }
    const library_call call;
    db_->check_running();
    // RocksDB requires every iterator gone before the database: those of the cursors still alive
    // are taken.
    cursors_->close();
    // A step that throws stops the store, which then stays as it is.
    const rocksdb::Status status = db_->finish();
    // The views, and every copy of them, no longer reach a database: what reads through them is
    // refused.
    link_->cut();
    delete db_.release();
    if (!status.ok()) {
        throw exception(status.ToString());
    }
}

rocks_db_file_storage::rocks_db_file_storage(const std::string& path, file* owner, bool read_only)
    : rocks_db_file_storage(opened_within_a_call(path, read_only), owner, read_only) {}

// The database is taken once everything else is made: a store made in place that is let go
// before then goes with the opening.
rocks_db_file_storage::rocks_db_file_storage(store_opening opening, file* owner, bool read_only)
    : link_(std::make_shared<store_link>(opening.db.get())),
      cursors_(std::make_unique<open_cursors>()),
      failure_(std::move(opening.failure)),
      file_(owner),
      entity_cache_(std::make_unique<identity_cache>()),
      type_instance_cache_(std::make_unique<identity_cache>()),
      read_only_(read_only),
      pending_(std::make_unique<pending_writes>()),
      instance_ids_(link_, "i|", pending_.get(), cursors_.get()),
      by_id_(this, &instance_ids_,
             [this](unsigned long id) { return assert_existance(id, instance_ref::entity_instance); }),
      type_lists_(link_, "t|", cursors_.get()),
      guids_(link_, "g|", cursors_.get()),
      by_guid_(this),
      inverses_(link_, "v|", cursors_.get()) {
    db_.reset(opening.db.release());
}

// A view copied from the storage may outlive it: it is refused, as after a close.
rocks_db_file_storage::~rocks_db_file_storage() { link_->cut(); }

const guarded_database& rocks_db_file_storage::database_in_use() const {
    if (db_ == nullptr) {
        throw exception(closed_store);
    }
    db_->check_running();
    return *db_;
}

bool rocks_db_file_storage::read_schema(const schema_definition*& schema) const {
    const held_cancellation held;
    std::string value;
    database_in_use()
        .get(rocksdb::ReadOptions(), rocksdb_key::header_attribute("file_schema", 0), &value)
        .PermitUncheckedError();
    std::vector<std::string> names;
    if (!deserialize(value, names) || names.size() != 1) {
        return false;
    }
    try {
        schema = schema_by_name(names.front());
    } catch (const exception&) {
        return false;
    }
    return true;
}

const schema_definition* rocks_db_file_storage::schema() const { return file_->schema(); }

std::optional<std::string> rocks_db_file_storage::read(const std::string& key) const {
    return pending_->get(database_in_use(), key);
}

void rocks_db_file_storage::begin_edit() {
    const guarded_database& db = database_in_use();
    if (read_only_) {
        throw exception("Cannot write to a store opened read-only");
    }
    if (edit_depth_ == 0) {
        if (!pending_->ledger().started()) {
            // Before the session's first write: what lies above these numbers is the session's.
            pending_->ledger().start(largest_written_number(db, "i|"), largest_written_number(db, "t|"));
        }
        saved_max_id_ = file_->max_id;
        saved_id_counter_checked_ = id_counter_checked_;
        saved_next_type_number_ = next_type_number_;
    }
    ++edit_depth_;
}

void rocks_db_file_storage::commit_edit() {
    if (edit_depth_ <= 0) {
        edit_count_broken();
        // Throws the reason the store stopped for.
        static_cast<void>(database_in_use());
    }
    if (edit_depth_ > 1) {
        --edit_depth_;
        return;
    }
    try {
        if (!pending_->empty()) {
            rocksdb::WriteBatch batch(pending_->batch_bytes());
            pending_->write_to(batch);
            write_batch(database_in_use(), batch);
        }
    } catch (...) {
        // The edit's one undo: whoever began it has nothing left to abandon.
        abandon_edit();
        throw;
    }
    edit_depth_ = 0;
    pending_->clear();
    created_.clear();
    erased_.clear();
    forget_type_lists();
}

void rocks_db_file_storage::edit_count_broken() const noexcept {
    if (db_ != nullptr) {
        db_->stop_for_internal_error("an edit ended that was never begun");
    }
}

void rocks_db_file_storage::forget_type_lists() {
    std::lock_guard lock(cache_mutex_);
    type_list_handles_.clear();
}

void rocks_db_file_storage::abandon_edit() noexcept {
    if (edit_depth_ <= 0) {
        edit_count_broken();
        return;
    }
    if (--edit_depth_ > 0) {
        return;
    }
    pending_->clear();
    file_->max_id = saved_max_id_;
    id_counter_checked_ = saved_id_counter_checked_;
    next_type_number_ = saved_next_type_number_;
    forget_type_lists();
    for (const auto& [kind, number] : created_) {
        (kind == instance_ref::entity_instance ? entity_cache_ : type_instance_cache_)->take(number);
    }
    for (std::shared_ptr<instance_data>& record : erased_) {
        const std::uint32_t id = record->id();
        entity_cache_->insert(id, std::move(record));
    }
    created_.clear();
    erased_.clear();
}

std::shared_ptr<instance_data> rocks_db_file_storage::make_record(const declaration* decl, std::uint32_t id) {
    return std::make_shared<instance_data>(file_, decl, id);
}

void rocks_db_file_storage::mark_derived(const entity& ent, std::uint32_t number) {
    const std::vector<bool>& flags = ent.derived_flags();
    std::string marker;
    serialize(marker, derived{});
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (flags[i]) {
            pending_->put(rocksdb_key::attribute(true, number, i), marker);
        }
    }
}

std::uint32_t rocks_db_file_storage::next_type_instance_number() {
    if (!next_type_number_) {
        next_type_number_ = largest_instance_number(database_in_use(), "t|") + 1;
    }
    if (*next_type_number_ > largest_store_number) {
        throw exception("No number is left for a new typed value");
    }
    return static_cast<std::uint32_t>(*next_type_number_);
}

express::base rocks_db_file_storage::create(const declaration* decl, int id) {
    const held_cancellation held;
    return edit([&] {
        const entity* ent = decl->as_entity();
        if (ent == nullptr && decl->as_type_declaration() == nullptr) {
            throw std::runtime_error("Requires and entity or type declaration");
        }
        std::uint32_t number = 0;
        if (ent == nullptr) {
            number = next_type_instance_number();
            ++*next_type_number_;
        } else if (id == -1) {
            if (!id_counter_checked_) {
                file_->max_id = std::max(file_->max_id, largest_stored_id());
                id_counter_checked_ = true;
            }
            if (file_->max_id == std::numeric_limits<std::uint32_t>::max()) {
                throw exception("No id is left for a new instance");
            }
            number = ++file_->max_id;
        } else {
            number = static_cast<std::uint32_t>(id);
            if (read(declaration_record_key(true, number))) {
                throw exception("An instance with id " + std::to_string(number) + " is already part of this file");
            }
            file_->max_id = std::max(file_->max_id, number);
        }
        const instance_ref kind = ent != nullptr ? instance_ref::entity_instance : instance_ref::type_instance;
        auto& cache = ent != nullptr ? entity_cache_ : type_instance_cache_;
        const express::base created = cache->insert(number, make_record(decl, number));
        created_.emplace_back(kind, number);
        add_type_ref(created);
        if (ent != nullptr) {
            mark_derived(*ent, number);
        }
        return created;
    });
}

express::base rocks_db_file_storage::instance_by_id(int id) {
    return assert_existance(static_cast<std::uint32_t>(id), instance_ref::entity_instance);
}

// Readers on several threads meet only in the identity cache, for as long as one look-up or one
// insertion takes: the declaration record is read and the record made outside it, so that readers
// materialising different instances read the database at once. Two readers that materialise the
// same number both make a record; the one inserted first is kept and handed to both, so every
// handle to an instance shares one record. Edits run alone, so no record of an instance that an
// edit erases can be inserted behind it.
express::base rocks_db_file_storage::assert_existance(std::uint64_t number, instance_ref kind) {
    const held_cancellation held;
    // Records are cached and named by 32-bit numbers; nothing larger is ever stored by this storage.
    if (number > largest_store_number) {
        throw exception(not_found(number));
    }
    // A record cached before the store was closed is no longer handed out.
    static_cast<void>(database_in_use());
    const auto key = static_cast<std::uint32_t>(number);
    const bool is_entity = kind == instance_ref::entity_instance;
    identity_cache& cache = is_entity ? *entity_cache_ : *type_instance_cache_;
    if (express::base cached = cache.find(key); !cached.expired()) {
        return cached;
    }
    const std::optional<std::string> stored = read(declaration_record_key(is_entity, number));
    if (!stored) {
        throw exception(not_found(number));
    }
    const declaration& decl = stored_declaration(*stored, number, is_entity, *schema());
    // Reading writes nothing: the derived markers were stored when the instance was made.
    return cache.insert(key, make_record(&decl, key));
}

std::uint32_t rocks_db_file_storage::largest_stored_id() const {
    return static_cast<std::uint32_t>(std::min(largest_instance_number(database_in_use(), "i|"), largest_store_number));
}

void rocks_db_file_storage::reset_identity_cache() {
    forget_type_lists();
    entity_cache_->clear();
    type_instance_cache_->clear();
}

} // namespace kestrum::impl
