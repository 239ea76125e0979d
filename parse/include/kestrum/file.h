#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/storage.h"
#include "kestrum/variant_map.h"

namespace kestrum {

class declaration;
class entity;
class logger;
class schema_definition;
class spf_header;

namespace impl {
class watched_file;
// The ids recorded for a batch deletion, in recording order and searchable.
struct batch_deletion_list;
struct batch_deletion_list_deleter {
    void operator()(batch_deletion_list* list) const noexcept;
};
} // namespace impl

// How a path is opened.
enum class filetype : int { spf = 0, rocksdb = 3, unsupported_directory = 4, guess = 5 };

// What a path holds: a key-value store directory (its "CURRENT" file starts with "MANIFEST-"),
// another directory, or anything else, which is read as STEP text. Never throws.
filetype guess_file_type(const std::string& path);

// Selects the constructor of a file that opens nothing yet.
struct uninitialized_tag {};

// How a new store is made at its path. Only a store is made one way or the other: a model in memory
// asked to be made in place is refused.
//
// A store reaches its files by the path it was opened with for as long as it is open, so the current
// folder must not change while a store opened by a relative name is open, nor its folder be moved.
// A store made in place, closed, and then opened read-only (`file(path, filetype::rocksdb, true, log)`)
// is the exception: the open takes hold of every file the store reads, keeps no log of its own
// ("LOG" or any other file is never made) and starts no background work of its own, so that from
// then on the store reaches nothing by name. Its folder may then be renamed, its files unlinked, and
// the current folder changed, and it still reads the model whole.
enum class store_creation {
    // Made whole in a hidden folder beside the path and renamed onto it (the default).
    beside,
    // Made directly in the empty directory the path names, a directory the caller holds and no other
    // user may change (such as "/proc/self/fd/N" of a folder it holds open, or a relative name inside
    // its own current folder): nothing is made beside it and, on failure, what the making put in it
    // is removed; the directory itself stays the caller's.
    in_place,
};

// One model: its storage, header, schema, logger and bookkeeping.
//
// Threads: a model, in memory (read in full, through the page cache or lazily) or in a store, may be
// read from several threads at once while nobody edits it. A lazily indexed model loads an instance
// the first time a reader needs it, one at a time under a lock of its own, and a store materialises
// instances under a lock; prepare_for_concurrent_reading() does that work up front, so that readers
// never wait for one another. Edits (creating, setting, removing, copying in, header setters),
// opening and closing a store (`close()` of its storage) come from one thread at a time, while no
// other thread reads; this is not checked. Iterators and cursors of a closed store that are still
// alive are safe on any thread once the close is done: each later use throws "The store is closed".
class file {
public:
    using id_view_type = variant_map<impl::in_memory_file_storage::id_transformer, impl::rocks_db_file_storage::id_view>;
    using guid_view_type = variant_map<impl::in_memory_file_storage::guid_map, impl::store_guid_view>;

    // The entity types that have instances. A file without storage gives an empty range.
    class type_iterator {
    public:
        using map_iterator = std::map<const declaration*, std::vector<express::base>>::const_iterator;
        using store_iterator = impl::rocks_db_file_storage::rocksdb_types_iterator;

        type_iterator() = default;
        explicit type_iterator(map_iterator it) : at_(it) {}
        explicit type_iterator(store_iterator it) : at_(std::move(it)) {}

        const declaration* operator*() const {
            if (const auto* in_store = std::get_if<store_iterator>(&at_)) {
                return **in_store;
            }
            return std::get<map_iterator>(at_)->first;
        }
        type_iterator& operator++() {
            if (auto* in_store = std::get_if<store_iterator>(&at_)) {
                ++*in_store;
            } else {
                ++std::get<map_iterator>(at_);
            }
            return *this;
        }
        bool operator==(const type_iterator& other) const { return at_ == other.at_; }

    private:
        std::variant<std::monostate, map_iterator, store_iterator> at_;
    };

    // Opens `path` as `type` (guessed for filetype::guess); the outcome is in `status`.
    // `read_only` only concerns a key-value store.
    file(const std::string& path, filetype type, bool read_only, kestrum::logger& logger);
    // Reads `length` bytes of STEP text from the stream; bytes it cannot supply read as zero.
    file(std::istream& stream, int length, kestrum::logger& logger);
    // Reads a copy of the `length` bytes of STEP text at `data`.
    file(void* data, int length, kestrum::logger& logger);
    // A new empty model of `schema` with a default header, in memory or in a new store at `path`
    // (`path` is also what `type` is guessed from). Throws std::runtime_error "Unsupported file
    // format" for another type, and kestrum::exception for a model in memory asked to be made
    // `store_creation::in_place`. A store is made only at a missing or empty directory; anywhere
    // else, or where no store can be made, kestrum::exception "Cannot create a store at <path>:
    // <reason>" is thrown, whatever step failed (memory that ran out, "memory ran out", and a store
    // that stopped while it was given its header among them), and nothing on disk changes. By
    // default the store is made whole in a hidden directory beside `path` and moved onto it with one
    // rename, so `path` never holds a store in part; a failure after the rename takes the store out
    // again, leaving `path` missing or an empty directory, as it was, and nothing beside it. A
    // process that ends while it makes the store (killed, or ended by RocksDB as the README says)
    // leaves `path` as it was or holding the whole store, and may leave the hidden directory
    // (".NAME.kestrum-creating-<pid>-<n>") beside it, which no later creation minds. A
    // `path` that is a symbolic link (a "/proc/self/fd/N" among them) has the directory it names
    // replaced, and a mount point, or a parent directory that takes no new entry, is refused. Made
    // `store_creation::in_place`, the store is made in the existing empty directory `path` itself,
    // which any failure of this constructor leaves empty. A writable store that stopped in this
    // process keeps its folder to the process's end: no store is made in place there again.
    file(const schema_definition* schema, filetype type, const std::string& path, kestrum::logger& logger,
         store_creation creation = store_creation::beside);
    // A file without storage or header (status 5), for a later `initialize`.
    file(const uninitialized_tag&, kestrum::logger& logger);
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file();

    // Opens `path` into this file, replacing what it held; true when `status` is 0. Failures to
    // read are logged (SYS404) and give status 1, among them a file of STEP text that changes
    // while the open reads it ("<path> changed while it was read"); so does a path that holds no
    // store when a store is asked for, logged as an error naming the path, and that path is left
    // as it was. So does a store whose write-ahead log is damaged before its end (RocksDB's
    // "Corruption" text), where a log whose last record is incomplete, as a crash leaves it, opens
    // to its last whole edit. A schema without an IfcRoot entity throws.
    bool initialize(const std::string& path, filetype type, bool read_only);

    // Entity type names whose instances the next STEP read skips (with their subtypes).
    void bypass_type(const std::string& name);

    // Fills the header with the texts of a new model, in a store as one edit; throws "No schema
    // loaded" without a schema.
    void set_default_header_values();
    // The local time as YYYY-MM-DDTHH:MM:SS.
    static std::string create_timestamp();

    // The schema the model was created or parsed with; throws kestrum::exception "No schema loaded".
    const schema_definition* schema() const;

    // Whether the file of STEP text this model was opened from is still as the open found it (its
    // device, inode, size, and modification and change times, looked at through the descriptor
    // the model keeps open): the last check a program makes before it commits to what it read.
    // Every read of the file checks the same after each stretch it reads: the open (status 1), and
    // the first use of a lazily indexed instance, which throws std::runtime_error from then on.
    // A change is logged once, whoever sees it first, as an Error with code SYS404 "<path> changed
    // while it was read"; false from then on. A file replaced by a rename is no change: the model
    // reads the file it opened. A model not opened from such a file (a store, a text in memory, a
    // path that did not open) has nothing to check: true. Threads may ask while others read.
    //
    // The check sees what the system records of the file: a change of the text through write()
    // or truncate() moves its size or modification time. Not seen, so that the model may mix two
    // versions of the file with status 0:
    // - a rewrite of the same size made within one clock tick of the file's last change before the
    //   open, on kernels that keep file times in whole ticks (Debian 12's): both times stay as the
    //   open found them;
    // - writes through a shared writable mapping of the file (MAP_SHARED) to a page already
    //   written through a mapping since the system last wrote it back: a mapped page moves the
    //   file's times only at its first write after write-back;
    // - a rewrite of the same size whose writer puts the modification time back, once the file's
    //   link count differs from the open's (a hard link added, or the file removed): the change
    //   time is then not compared, since a rename that replaces or removes the file moves it too.
    //   While the link count is as the open found it, the new change time is seen.
    // Reported as a change although the text is the same: anything else that moves the change time
    // while the link count is as the open found it, such as chmod, chown (to the same owner too),
    // touch (touch -a too), setting an extended attribute, renaming the open file itself, or a hard
    // link added and removed again.
    bool check_file_unchanged() const;

    // A new instance whose attributes are all NULL; id -1 takes the next free id. A file without
    // storage gives an empty handle.
    express::base create(const declaration* decl, int id = -1);
    // Sets `max_id` to the largest instance id held and returns it.
    unsigned recalculate_id_counter();

    // The instance with this id; throws kestrum::exception "Instance #<id> not found".
    express::base instance_by_id(int id);
    // The instance with this GlobalId; throws kestrum::exception when there is none.
    express::base instance_by_guid(const std::string& guid);
    // The instances of an entity and of its subtypes, grouped by exact type: the entity's own first
    // (by id), then each subtype's group in the schema's order, depth first. Empty for a declaration
    // that is not an entity.
    std::vector<express::base> instances_by_type(const declaration* type);
    std::vector<express::base> instances_by_type(const std::string& name);
    // The instances of exactly this entity, by id.
    std::vector<express::base> instances_by_type_excl_subtypes(const declaration* type);
    std::vector<express::base> instances_by_type_excl_subtypes(const std::string& name);
    type_iterator types_begin() const;
    type_iterator types_end() const;
    void add_type_ref(const express::base& instance);
    void remove_type_ref(const express::base& instance);

    // The entity instances of `entity` or one of its subtypes whose attribute at `attribute_index`
    // (-1: any) refers to instance #id, as the inverse index records them; with a null entity and
    // -1, every instance that refers to it. A file without storage gives an empty list for a
    // filtered query and throws "Storage not initialized" for an unfiltered one.
    std::vector<express::entity> get_inverse(int id, const declaration* entity, int attribute_index);
    // One entry per reference to instance #id.
    std::vector<express::base> instances_by_reference(int id);

    // GlobalId text to instance; unset until an open succeeds. In memory its iterators survive no
    // edit of the model: creating or removing an instance, or setting a GlobalId, may invalidate
    // them, so a walk ends before the model is edited. In a store the view is reached by text only.
    guid_view_type guid_view;
    // Instance id to instance, in no particular order; unset until an open succeeds. A walk (from
    // begin()) survives every edit between two steps, in memory and in a store: it shows the
    // instances there were when it began, an instance removed before the walk reaches it is passed
    // over in memory (a store still shows its id, and reading the entry throws), and instances
    // created during the walk are not met. Reading the entry of an instance removed after the step
    // that reached it throws.
    id_view_type id_view;
    // The inverse records of the active storage; unset until an open succeeds.
    std::variant<std::monostate, impl::inverse_index*,
                 rocksdb_map_adapter<std::tuple<int, int, int>, std::vector<std::uint32_t>>*>
        inverse_view;
    // `create` with an explicit id refuses an id already in use.
    bool refuse_duplicate_ids = true;
    // Copying from another file converts length values.
    bool scale_length_units_on_add = true;
    // The active storage, held by value.
    std::variant<std::monostate, impl::in_memory_file_storage, impl::rocks_db_file_storage> storage;
    std::set<std::string> bypass_types;
    // The next open of STEP text first indexes instances and parses each on first use. Warnings about
    // strings come when the text is read: lowercase hexadecimal escapes (SYN002) at the open, in file
    // order, as a full read gives them; bytes outside UTF-8 (SYN003) as each instance is first
    // loaded, in the order of loading, and never for an instance that is never loaded.
    bool lazy_indexing = false;
    // The next full read of STEP text goes through a page cache instead of a whole-file buffer.
    bool paged_reading = false;
    // Outcome of the last open: 0 ok, 1 unreadable, 2 header or schema not accepted, 3 schema not
    // supported, 4 parsing stopped by an error, 5 not initialised.
    int status = 0;
    // Every diagnostic of the model goes here; never null.
    kestrum::logger* logger;
    // The schema's IfcRoot entity, whose instances are filed by GlobalId.
    const declaration* ifcroot_type = nullptr;
    // The largest instance id handed out or read.
    unsigned max_id = 0;
    // The header section; every constructor but the uninitialised one makes it.
    std::unique_ptr<spf_header> header;

    // ----- Editing: references and inverses, attribute upkeep, removal, units, copying -----

    // Calls `visit` with the id of each instance that refers to #id, as `instances_by_reference`
    // lists them; stops and returns false at the first false.
    bool all_referencing_instances(int id, const std::function<bool(unsigned int)>& visit);
    // For each entry of instances_by_reference(id), the position of the attribute that refers.
    std::vector<int> get_inverse_indices_by_id(int id);
    // The number of distinct instances that refer to #id.
    std::size_t get_total_inverses(int id);
    void register_inverse(unsigned int referencing_id, const kestrum::entity* referencing_entity, int referenced_id,
                          int attribute_index);
    void unregister_inverse(unsigned int referencing_id, const kestrum::entity* referencing_entity,
                            const express::base& referenced, int attribute_index);
    // Rebuilds the inverse records of the whole model from the attributes; records already held are
    // replaced, never doubled.
    void build_inverses();
    // Makes the inverse records of the references one instance holds match its attributes.
    void build_inverses_(const express::base& instance);
    // Drops cached instance records of a store; an in-memory model caches nothing.
    void reset_identity_cache();
    // Does every write that reading would otherwise do on first use, so that readers on several
    // threads (which may read a model at once as long as nobody edits it) never wait for one
    // another: a lazily indexed model parses all its instances, which readers would otherwise
    // load one at a time as they meet them, and the inverse index is sorted. Damage stops
    // nothing: every instance that can be loaded is, and what a load logs (an instance that cannot
    // be parsed included) is kept until a reader first meets that instance, so that the log is
    // the one a single thread reading on demand writes. A store is left alone: it loads nothing up
    // front. A file without storage has nothing to prepare.
    void prepare_for_concurrent_reading();

    // Detaches the instance from the model (references to it are nulled or pruned) and erases it;
    // in batch mode only records it until unbatch(). A damaged store record of the instance is
    // erased with it where its attribute can hold no instance reference, and refuses the removal
    // ("Invalid data encountered") where it can. Any other failure to read a record (memory, the
    // store) refuses the removal, which then changes nothing.
    void remove_entity(const express::base& instance);
    // Detaches and erases every recorded instance and leaves batch mode.
    void unbatch();
    void process_deletion_(const express::base& instance);
    void erase_instances_(const std::vector<unsigned int>& ids);
    void process_deletion_inverse(const express::base& instance);

    // The unit the first project assigns for `unit_type` ("LENGTHUNIT", as the schema spells the
    // enumeration literal) and its factor to the SI unit without prefix; (null, 1.0) when none.
    std::pair<express::base, double> get_unit(const std::string& unit_type);

    // Copies an instance of another file of the same schema, with everything it references, into
    // this file and returns the copy; each source instance is copied once per target.
    express::base add_entity(const express::base& instance, int id = -1);

    static std::vector<express::base> traverse(const express::base& instance, int max_level = -1);
    static std::vector<express::base> traverse_breadth_first(const express::base& instance, int max_level = -1);

    // Identity of an instance of another file to its copy in this file.
    std::map<unsigned, express::base> copied_instances;
    // While true, remove_entity only records ids; unbatch() sets it back to false.
    bool batch_mode = false;
    // The ids recorded in batch mode; made on first use.
    std::unique_ptr<impl::batch_deletion_list, impl::batch_deletion_list_deleter> batch_deletion_ids;

    // ----- end of editing -----

private:
    // Reads STEP text held in memory into a new in-memory storage.
    void read_pushed(const std::string& bytes);
    void point_views_into_memory();
    void point_views_into_store();
    // Makes the new store at `path` with its default header, or throws "Cannot create a store at".
    void make_store(const std::string& path, store_creation creation);
    void reset_views();
    void look_up_ifcroot();
    // The body of `initialize`.
    bool open_into(const std::string& path, filetype type, bool read_only);
    // Lets go of whatever the model held, storage and views, and gives it status 1 and a header of
    // its own where memory allows.
    void leave_no_model() noexcept;

    const schema_definition* schema_ = nullptr;
    // The file of STEP text the last open read, kept open to be checked for changes.
    std::shared_ptr<impl::watched_file> text_file_;
};

// Writes the whole model as an exchange file: the header, every entity instance by ascending id,
// one per line, and the closing lines. A file that has no header throws kestrum::exception. The
// text reaches the stream in large blocks and the stream is flushed at the end; a write the stream
// refuses leaves its failbit or badbit set for the caller to see, and throws nothing unless the
// stream's exception mask asks for it.
std::ostream& operator<<(std::ostream& os, const file& f);

} // namespace kestrum
