// The records a store keeps besides attribute values: type lists, inverse records, GlobalIds and
// the deletion of instances, each change made within an edit.

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/library_call.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/schema.h"
#include "store/identity_cache.h"
#include "store/little_endian.h"
#include "store/pending_writes.h"
#include "values/apply_individual_instance_visitor.h"

#include <algorithm>
#include <set>

namespace kestrum::impl {

namespace {

// The two bytes of "t|" and the sixteen digits of a 64-bit index: 2 + 16 = 18.
constexpr std::size_t type_list_key_size = 18;
constexpr std::string_view guid_prefix = "g|";

// Declaration and attribute indices enter keys sign-extended.
std::uint64_t index_key(int index) { return static_cast<std::uint64_t>(static_cast<std::int64_t>(index)); }

std::string id_bytes(std::uint32_t id) {
    std::string bytes;
    append_little_endian<std::uint32_t>(bytes, id);
    return bytes;
}

std::string guid_key(const std::string& text) { return std::string(guid_prefix) + text; }

} // namespace

const std::string rocks_db_file_storage::rocksdb_types_iterator::prefix_ = "t|";

// An absent record and a record whose list has become empty both read as no ids; a caller that
// must tell them apart reads the key itself first, as unregister_inverse does.
std::vector<std::uint32_t> rocks_db_file_storage::inverse_ids(const std::string& key) const {
    const std::optional<std::string> value = read(key);
    return value ? DefaultCodec::decode<std::vector<std::uint32_t>>(*value) : std::vector<std::uint32_t>();
}

// Replaces the whole list. The encoding has to be the bare run of 4-byte little-endian ids, since
// register_inverse appends raw ids to the same value and for_each_inverse decodes it that way. An
// empty list is stored as an empty value; the key stays.
void rocks_db_file_storage::write_ids(const std::string& key, const std::vector<std::uint32_t>& ids) {
    pending_->put(key, DefaultCodec::encode(ids));
}

// Every instance gets a record of its declaration index, but only entities enter a type list. The
// id is appended without reading the list, so adding the same instance twice lists it twice.
void rocks_db_file_storage::add_type_ref(const express::base& instance) {
    edit([&] {
        const declaration* decl = instance.declaration();
        std::string index;
        append_little_endian<std::uint64_t>(index, index_key(decl->schema_index()));
        const bool is_entity = decl->as_entity() != nullptr;
        pending_->put(rocksdb_key::instance(is_entity, instance.id()) + '_', index);
        if (is_entity) {
            std::string id;
            // Type lists hold ids eight bytes wide, unlike the four of inverse records;
            // remove_type_ref and instances_of_type step through them by the same width.
            append_little_endian<std::uint64_t>(id, instance.id());
            pending_->append(rocksdb_key::type_list(index_key(decl->schema_index())), id);
        }
    });
}

void rocks_db_file_storage::remove_type_ref(const express::base& instance) {
    edit([&] {
        const declaration* decl = instance.declaration();
        const bool is_entity = decl->as_entity() != nullptr;
        if (is_entity) {
            const std::string key = rocksdb_key::type_list(index_key(decl->schema_index()));
            if (std::optional<std::string> list = read(key)) {
                const std::uint64_t id = instance.id();
                // Only the first match goes. With three ids in the list (24 bytes), removing the
                // second cuts bytes 8 to 15 and leaves 16. The loop must end there, because the
                // list has been moved into the pending write.
                for (std::size_t at = 0; at + sizeof(std::uint64_t) <= list->size(); at += sizeof(std::uint64_t)) {
                    if (read_little_endian<std::uint64_t>(list->data() + at) == id) {
                        list->erase(at, sizeof(std::uint64_t));
                        pending_->put(key, std::move(*list));
                        break;
                    }
                }
            }
        }
        pending_->erase(rocksdb_key::instance(is_entity, instance.id()) + '_');
    });
}

std::vector<express::base> rocks_db_file_storage::instances_of_type(const declaration* decl) {
    // The handles kept of a list are not handed out once the store is closed.
    static_cast<void>(database_in_use());
    const std::uint64_t index = index_key(decl->schema_index());
    // Inside an edit the list is read as the edit leaves it, and nothing is kept.
    const bool outside_edit = edit_depth_ == 0;
    // A list kept from an earlier call is returned as a copy, without reading the database.
    if (outside_edit) {
        std::lock_guard lock(cache_mutex_);
        if (const auto found = type_list_handles_.find(index); found != type_list_handles_.end()) {
            return found->second;
        }
    }
    std::vector<express::base> instances;
    const std::optional<std::string> list = read(rocksdb_key::type_list(index));
    if (!list) {
        return instances;
    }
    // Bytes at the end that do not make up a whole id are ignored.
    const std::size_t count = list->size() / sizeof(std::uint64_t);
    const auto id_at = [&](std::size_t i) { return read_little_endian<std::uint64_t>(list->data() + i * sizeof(std::uint64_t)); };
    instances.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        instances.push_back(assert_existance(id_at(i), instance_ref::entity_instance));
    }
    // The lock is not held while the list is read and its handles are made, so two threads may
    // build the same list at once; try_emplace then keeps the first one. A type without a list
    // returned earlier and is not kept.
    if (outside_edit) {
        std::lock_guard lock(cache_mutex_);
        type_list_handles_.try_emplace(index, instances);
    }
    return instances;
}

void rocks_db_file_storage::register_inverse(std::uint32_t referencing_id, const entity* referencing_entity,
                                             int referenced_id, int attribute_index) {
    // A blind append: a reference registered twice stands twice in the record, and
    // unregister_inverse takes out one occurrence per call.
    edit([&] {
        pending_->append(rocksdb_key::inverse(static_cast<std::uint32_t>(referenced_id),
                                              index_key(referencing_entity->schema_index()), index_key(attribute_index)),
                         id_bytes(referencing_id));
    });
}

bool rocks_db_file_storage::unregister_inverse(std::uint32_t referencing_id, const entity* referencing_entity,
                                               const express::base& referenced, int attribute_index,
                                               bool report_missing) {
    return edit([&] {
        const std::string key = rocksdb_key::inverse(referenced.id(), index_key(referencing_entity->schema_index()),
                                                     index_key(attribute_index));
        // Without a record the answer is false and nothing is logged, whatever report_missing
        // says; that flag concerns only an id missing from a record that exists.
        if (!read(key)) {
            return false;
        }
        std::vector<std::uint32_t> ids = inverse_ids(key);
        const auto found = std::find(ids.begin(), ids.end(), referencing_id);
        if (found == ids.end()) {
            if (!report_missing) {
                return false;
            }
            file_->logger->message(logger::error,
                                   "Unregistering non-existant inverse #" + std::to_string(referencing_id) +
                                       " on instance #" + std::to_string(referenced.id()) + " at attribute " +
                                       std::to_string(attribute_index),
                                   express::base());
            return false;
        }
        // One occurrence only: taking 7 out of 7, 9, 7 leaves 9, 7, so a second reference from the
        // same instance stays recorded.
        ids.erase(found);
        write_ids(key, ids);
        return true;
    });
}

// "}" is the byte after "|", so this range takes in every key that starts with "v|" and no other.
void rocks_db_file_storage::clear_inverses() { edit([&] { pending_->erase_range("v|", "v}"); }); }

void rocks_db_file_storage::for_each_inverse(
    std::uint32_t referenced, const std::function<void(std::uint64_t, std::uint64_t, std::uint32_t)>& visit) {
    // One bounded walk over the instance's records, as the edit in progress leaves them, decoding
    // keys and values where the cursor holds them.
    constexpr std::size_t digits = 16;
    const std::string prefix = rocksdb_key::inverse_prefix(referenced);
    for (store_cursor cursor(&database_in_use(), prefix, prefix, pending_.get(), cursors_.get());
         !cursor.at_end(); cursor.next()) {
        // What follows the prefix: the declaration index, "|", the attribute index.
        const std::string_view text = cursor.key_text();
        // Narrowing undoes the sign extension only down to 32 bits: an index of -1, filed as
        // sixteen "f" digits, reaches the visitor as 4294967295.
        const auto type_index = static_cast<std::uint32_t>(key_number(text));
        // The attribute index starts after sixteen digits and the "|", at offset 17. The minimum
        // keeps substr from throwing on a shorter key; key_number then gets an empty text and
        // throws std::invalid_argument.
        const auto attribute_index = static_cast<std::uint32_t>(key_number(text.substr(std::min(text.size(), digits + 1))));
        // Like the key text, this view points into what the cursor holds and is gone after the
        // next step.
        const std::string_view ids = cursor.value();
        for (std::size_t at = 0; at + sizeof(std::uint32_t) <= ids.size(); at += sizeof(std::uint32_t)) {
            visit(type_index, attribute_index, read_little_endian<std::uint32_t>(ids.data() + at));
        }
    }
}

// Clears both directions: the records of who refers to the instance go as one range, then its id
// is taken out of the records of those it refers to. The second part reads the references from the
// instance, so it has to run while its attribute values can still be read.
void rocks_db_file_storage::process_deletion_inverse(const express::base& instance) {
    edit([&] {
        const std::uint32_t removed = instance.id();
        std::string begin = rocksdb_key::inverse_prefix(removed);
        std::string past = begin;
        past.back() = '}';
        pending_->erase_range(begin, past);
        // Inverse records are filed under a referencing entity, so a typed value has no id to take
        // out of others.
        if (instance.declaration()->as_entity() == nullptr) {
            return;
        }
        // The records of every entity the instance refers to, typed values entered: its id leaves
        // them whatever attribute or entity type they are filed under.
        std::set<std::uint32_t> referenced;
        for_each_entity_reference(instance,
                                  [&](const express::base& target, int) { referenced.insert(target.id()); });
        // An instance that refers to itself had those records deleted by the range above.
        referenced.erase(removed);
        for (const std::uint32_t target : referenced) {
            const std::string prefix = rocksdb_key::inverse_prefix(target);
            for (const std::string& key : pending_->keys_with_prefix(database_in_use(), prefix)) {
                std::vector<std::uint32_t> ids = inverse_ids(key);
                // Unlike unregister_inverse, this removes every occurrence: 5, 8, 5 without 5
                // leaves 8. Records that do not mention the id are not rewritten.
                if (std::erase(ids, removed) != 0) {
                    write_ids(key, ids);
                }
            }
        }
    });
}

// Deletes the entities' own records only; type lists, inverse records and GlobalIds are kept up by
// remove_type_ref, process_deletion_inverse and erase_guid.
void rocks_db_file_storage::erase_instances(const std::vector<std::uint32_t>& ids) {
    const held_cancellation held;
    edit([&] {
        for (const std::uint32_t id : ids) {
            std::string begin = rocksdb_key::instance(true, id);
            std::string past = begin;
            past.back() = '}';
            pending_->erase_range(begin, past);
        }
        // Done after all the deletions are recorded, so that an exception among those leaves the
        // cached records where they are. A record taken from the cache is kept alive in erased_;
        // an id without a cached record is passed over.
        for (const std::uint32_t id : ids) {
            if (std::shared_ptr<instance_data> record = entity_cache_->take(id)) {
                erased_.push_back(std::move(record));
            }
        }
    });
}

std::optional<std::uint64_t> rocks_db_file_storage::find_guid(const std::string& text) {
    // insert_guid files no text of another length, so there is nothing to look up.
    if (text.size() != 22) {
        return std::nullopt;
    }
    const std::optional<std::string> value = read(guid_key(text));
    if (!value) {
        return std::nullopt;
    }
    return DefaultCodec::decode<std::uint64_t>(*value);
}

// The first instance to claim a text keeps it. False means either a text that is not 22 characters
// long or one already taken. The check runs inside the edit, so it also sees a GlobalId put
// earlier in the same edit.
bool rocks_db_file_storage::insert_guid(const std::string& text, std::uint64_t id) {
    if (text.size() != 22) {
        return false;
    }
    return edit([&] {
        if (read(guid_key(text))) {
            return false;
        }
        pending_->put(guid_key(text), DefaultCodec::encode(id));
        return true;
    });
}

bool rocks_db_file_storage::erase_guid(const std::string& text) {
    if (text.size() != 22) {
        return false;
    }
    return edit([&] {
        if (!read(guid_key(text))) {
            return false;
        }
        pending_->erase(guid_key(text));
        return true;
    });
}

store_guid_view::iterator store_guid_view::find(const std::string& text) const {
    const held_cancellation held;
    const std::optional<std::uint64_t> id = storage_->find_guid(text);
    if (!id) {
        return end();
    }
    return iterator(text, storage_->assert_existance(*id, rocks_db_file_storage::instance_ref::entity_instance));
}

std::pair<store_guid_view::iterator, bool>
store_guid_view::insert(const std::pair<std::string, express::base>& entry) const {
    if (storage_->insert_guid(entry.first, entry.second.id())) {
        return {iterator(entry.first, entry.second), true};
    }
    // For a text already taken this is the existing entry, which may belong to another instance;
    // for a text of the wrong length it is end().
    return {find(entry.first), false};
}

std::size_t store_guid_view::erase(const std::string& text) const { return storage_->erase_guid(text) ? 1 : 0; }

// The first key under "t|" may belong to a typed value, so the iterator settles before its first
// use. On a closed store the cursor's constructor throws.
rocks_db_file_storage::rocksdb_types_iterator::rocksdb_types_iterator(const rocks_db_file_storage* storage)
    : storage_(storage),
      cursor_(storage->db_.get(), prefix_, prefix_, storage->pending_.get(), storage->cursors_.get()) {
    settle();
}

void rocks_db_file_storage::rocksdb_types_iterator::settle() {
    // Type lists share their prefix with the records of typed values, which continue after the
    // digits; only keys that end with them are type lists.
    while (!cursor_.at_end() && cursor_.key().size() != type_list_key_size) {
        cursor_.next();
    }
}

// Must not be called at the end, where there is no key to read. The digits are checked before
// key_number, which throws on text that is not a number. Anything malformed gets the size of the
// list as its index and so, like an index out of range, yields the first declaration; the schema
// must therefore have at least one.
const declaration* rocks_db_file_storage::rocksdb_types_iterator::operator*() const {
    const std::vector<const declaration*>& declarations = storage_->schema()->declarations();
    const std::string_view digits = cursor_.key_text();
    const bool hexadecimal = digits.size() == 16 && std::all_of(digits.begin(), digits.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                             });
    const std::uint64_t index = hexadecimal ? key_number(digits) : declarations.size();
    return index < declarations.size() ? declarations[index] : declarations.front();
}

rocks_db_file_storage::rocksdb_types_iterator& rocks_db_file_storage::rocksdb_types_iterator::operator++() {
    const held_cancellation held;
    if (!cursor_.at_end()) {
        cursor_.next();
        settle();
    }
    return *this;
}

// Equal when both are at the end or both stand on the same key; the storages they walk are not
// compared.
bool rocks_db_file_storage::rocksdb_types_iterator::operator==(const rocksdb_types_iterator& other) const {
    return cursor_ == other.cursor_;
}

} // namespace kestrum::impl
