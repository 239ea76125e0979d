#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/inverse_index.h"
#include "kestrum/mutable_attribute_value.h"
#include "kestrum/variant_array.h"
#include "kestrum/variant_map.h"

namespace kestrum {

class declaration;
class entity;
class file;
class instance_data;
class logger;
class schema_definition;
template <typename Reader>
class spf_lexer;

namespace impl {

class model_arena;
class watched_file;
// Gives back a storage's hold on its arena.
struct model_arena_close {
    void operator()(model_arena* arena) const noexcept;
};

// Memory for the nodes of a storage's maps: small nodes come from the storage's arena and are
// reused once erased; larger blocks, and every block of a map made without an arena, come from
// the general allocator.
void* take_node(model_arena* arena, std::size_t bytes);
void give_node(model_arena* arena, void* node, std::size_t bytes) noexcept;

template <typename T>
struct node_allocator {
    using value_type = T;

    node_allocator() noexcept = default;
    explicit node_allocator(model_arena* arena) noexcept : arena(arena) {}
    template <typename U>
    node_allocator(const node_allocator<U>& other) noexcept : arena(other.arena) {}

    T* allocate(std::size_t n) {
        static_assert(alignof(T) <= 8);
        return static_cast<T*>(take_node(arena, n * sizeof(T)));
    }
    void deallocate(T* node, std::size_t n) noexcept { give_node(arena, node, n * sizeof(T)); }

    template <typename U>
    bool operator==(const node_allocator<U>& other) const noexcept {
        return arena == other.arena;
    }

    model_arena* arena = nullptr;
};

// Keeps a whole model in process memory. Three containers own the records (by id, by identity
// and the unnamed typed values); everything else holds weak handles, so a record lives exactly
// while one of them holds it.
class in_memory_file_storage {
public:
    // Hashes the 22 characters of a GlobalId key, which are random enough to need little mixing.
    struct guid_key_hash {
        std::size_t operator()(const std::array<char, 22>& key) const noexcept;
    };

    using id_map = std::unordered_map<unsigned, std::shared_ptr<instance_data>, std::hash<unsigned>,
                                      std::equal_to<unsigned>,
                                      node_allocator<std::pair<const unsigned, std::shared_ptr<instance_data>>>>;
    using guid_map = std::unordered_map<std::array<char, 22>, express::base, guid_key_hash,
                                        std::equal_to<std::array<char, 22>>,
                                        node_allocator<std::pair<const std::array<char, 22>, express::base>>>;

    // Instance id to instance, as the file sees the by-id map. A walk goes over the ids the map held
    // when it began, in no particular order, and looks each one up as it steps on it: it passes over
    // those removed since, never meets those created since, and so goes on through any edit made
    // between two steps. Reading the entry of an id removed after the step throws.
    class id_transformer {
    public:
        using key_type = unsigned;
        using value_type = std::pair<unsigned, express::base>;

        class iterator {
        public:
            iterator() = default;

            // Throws kestrum::exception when the instance was removed after the step.
            value_type operator*() const;
            iterator& operator++();
            // Two ends are equal; two positioned iterators are when they stand on one place of one walk.
            bool operator==(const iterator& other) const { return ids_ == other.ids_ && at_ == other.at_; }

        private:
            friend class id_transformer;
            iterator(const id_map* map, std::shared_ptr<const std::vector<unsigned>> ids);

            // Moves to the first id from `at_` on that the map still holds, or to the end.
            void settle();

            const id_map* map_ = nullptr;
            // The walk's ids; none at the end.
            std::shared_ptr<const std::vector<unsigned>> ids_;
            std::size_t at_ = 0;
        };

        explicit id_transformer(id_map* map) : map_(map) {}

        iterator begin() const;
        iterator end() const { return {}; }
        // A walk of the one id, or the end.
        iterator find(unsigned id) const;
        std::size_t erase(unsigned id) const { return map_->erase(id); }

    private:
        id_map* map_;
    };

    in_memory_file_storage(file* owner, kestrum::logger& logger);
    in_memory_file_storage(const in_memory_file_storage&) = delete;
    in_memory_file_storage& operator=(const in_memory_file_storage&) = delete;
    ~in_memory_file_storage();

    // Makes, files and returns a new record whose attributes are all NULL; id -1 takes the owner's
    // next free id. A declaration of a defined type gets id 0 whatever was asked.
    express::base create(const declaration* decl, int id);

    // The record with this id; throws kestrum::exception "Instance #<id> not found".
    express::base instance_by_id(int id);

    // Files an entity instance in its entity's type list, which stays in ascending id order.
    void add_type_ref(const express::base& instance);
    // Takes an entity instance out of its type list; an entity left without instances loses its list.
    void remove_type_ref(const express::base& instance);
    // Orders a type list by id, keeping the order of equal ids; a list already in order is untouched.
    static void sort_type_list(std::vector<express::base>& list);

    // Parses one attribute list with the lexer standing just after its "(" and makes the instance
    // record. `id` is the instance name (none for header entities), `entity` the instance's entity
    // for inverse records (null for none). Schema mismatches are logged on the storage's logger;
    // malformed tokens throw kestrum::invalid_token_exception. Defined for the three reader kinds.
    template <typename Reader>
    std::shared_ptr<instance_data> load(spf_lexer<Reader>* lexer, std::optional<unsigned long> id,
                                        const declaration* decl, const entity* entity, int attribute_override);

    // The same, giving the attribute row alone (used to load a lazily indexed instance), with the
    // schema mismatches logged on `log`.
    template <typename Reader>
    variant_array
    load_attributes(spf_lexer<Reader>* lexer, std::optional<unsigned long> id, const declaration* decl,
                    const entity* entity, int attribute_override, kestrum::logger& log);

    // Fills the empty storage from STEP text at the reader's position: files every instance by id,
    // type and GlobalId, takes the parser's inverse records and, when the read ended well (status
    // 0), resolves every reference. `schema` receives the file's schema (null when none is
    // supported), `max_id` is raised to the largest instance name read. The outcome is in
    // `status`. Defined for the three reader kinds.
    template <typename Reader>
    void read_from_stream(Reader* reader, const schema_definition*& schema, unsigned& max_id,
                          const std::set<std::string>& bypass);
    // Parses the attribute list of an instance that was indexed without it. Threads that read the
    // model at once may call it together: they load one instance at a time, and an instance is
    // loaded once. What the parse reports is written to the logger once the next thread may load:
    // writing a message may read the logger's product, which may load that instance in turn. Once
    // the file is seen to have changed since it was opened, every load throws that change, which
    // is logged as an Error the first time only.
    void materialize(instance_data* instance);
    // Inverse upkeep of edits and removal. An added record is kept only while `track_inverses`
    // is on; removal ignores the switch.
    void register_inverse(unsigned referencing_id, const entity* referencing_entity, int referenced_id,
                          int attribute_index);
    bool unregister_inverse(unsigned referencing_id, const entity* referencing_entity,
                            const express::base& referenced, int attribute_index);
    // Drops the records of references to the instance and of the references it holds.
    void process_deletion_inverse(const express::base& instance);
    // Drops the inverse records of references that lead to no instance: to a name no instance has,
    // to one in `skipped` (sorted), or held beyond the attributes of the referencing entity. A read
    // records every reference it meets; only those that some slot holds once resolved may stay.
    // Right after a read, the records are shared out among up to `threads` threads.
    void drop_unresolvable_records(const std::vector<unsigned>& skipped, unsigned threads = 1);

    // Typed values are owned here while the slots that hold them keep weak handles, so the storage
    // counts those slots: a typed value that no slot holds any more is freed, and with it the
    // typed values it holds. The setters hold and release; erasing an instance releases what its
    // attributes held. A typed value made by `create` is held by nothing until it is stored.
    void hold_typed_value(const express::base& value);
    void release_typed_value(const express::base& value);
    // Erases the instance with this id and releases the typed values its attributes held.
    void erase_instance(unsigned id);

    // The schema type names are looked up in: the storage's own, else the owning file's.
    const schema_definition* parsing_schema() const;

    // Indexes the open file without reading attribute values: every instance is filed by name,
    // type, GlobalId and the inverse records of its references, with the offset of its attribute
    // list; the storage keeps the file to parse them on first access. `schema` receives the file's
    // schema and `max_id` is raised to the largest name. False when the file is empty, its schema
    // is not accepted, or its text is damaged (a notice says why); the caller then reads the file
    // in full. Errors of the file propagate, a change of the file while it is read among them.
    bool index_lazily(const std::shared_ptr<watched_file>& file, const schema_definition*& schema, unsigned& max_id,
                      const std::set<std::string>& bypass);
    // Where the records and values read from text and the nodes of the by-id and GlobalId maps
    // are kept. Declared first, so that it outlives every container holding them.
    std::unique_ptr<model_arena, model_arena_close> arena;

    // The unnamed typed values made while reading, in order of creation, until a typed value is
    // first freed: then they move to `by_identity`.
    std::vector<std::shared_ptr<instance_data>> instances;
    kestrum::logger* logger;
    file* owner;

    // Reading state. Without a schema of its own the storage reads with its file's schema.
    const schema_definition* schema = nullptr;
    // Where reference values go when they are not kept in their slots; null keeps none.
    std::vector<pending_reference>* references = nullptr;
    // References are stored unresolved in their attribute slots instead of being listed.
    bool references_in_place = false;
    // Instances were indexed without their attributes, which are parsed on first access.
    bool lazily_indexed = false;
    // The reader, decoder and lexer that parse unloaded instances, freed through its deleter.
    std::unique_ptr<void, void (*)(void*)> source{nullptr, nullptr};
    // Held while an instance is parsed on first access: the parse moves the source's reader and
    // changes `track_inverses`, `instances` and the arena, which every thread that loads an
    // instance shares. Nothing that may read an instance runs while it is held, the logger least.
    std::mutex loading;
    // Names of the instances passed over because their type is bypassed, ascending after loading.
    std::vector<unsigned> skipped_ids;
    // References yield inverse records while this is on.
    bool track_inverses = true;
    // A full read from a whole buffer gives back the memory of the text it has read, for a buffer
    // that nothing reads once the read is over.
    bool release_read_text = false;

    // Every instance whose id is not 0.
    id_map by_id;
    // The instances of type declarations made by `create`, keyed by identity; the typed values
    // made while reading move here once one of them is first freed.
    std::unordered_map<unsigned, std::shared_ptr<instance_data>> by_identity;
    // For each typed value held by other than exactly one slot, by identity: the number of slots
    // holding it, less one. A typed value read from a file is held by its one slot and has no entry.
    std::unordered_map<std::uint32_t, int> typed_value_holders;
    // Per entity, the instances whose entity is exactly that entity, by ascending id.
    std::map<const declaration*, std::vector<express::base>> by_type;
    // The reverse-reference records.
    inverse_index inverses;
    // GlobalId text to instance, for the instances of IfcRoot and its subtypes.
    guid_map by_guid;
    // The by-id lookup as the file sees it: ids to instance handles.
    id_transformer id_view;
    // Outcome of the last read into this storage.
    int status = 0;
};

} // namespace impl
} // namespace kestrum
