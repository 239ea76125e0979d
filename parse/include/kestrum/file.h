#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/storage.h"

namespace kestrum {

class declaration;
class entity;
class logger;
class schema_definition;

namespace impl {
// The ids recorded for a batch deletion, in recording order and searchable.
struct batch_deletion_list;
struct batch_deletion_list_deleter {
    void operator()(batch_deletion_list* list) const noexcept;
};
} // namespace impl

// How a path is opened.
enum class filetype : int { spf = 0, rocksdb = 3, unsupported_directory = 4, guess = 5 };

// Selects the constructor of a file that opens nothing yet.
struct uninitialized_tag {};

// One model: its storage, schema, logger and bookkeeping. Used from one thread at a time.
class file {
public:
    // A file without storage (status 5).
    file(const uninitialized_tag&, kestrum::logger& logger);
    file(const file&) = delete;
    file& operator=(const file&) = delete;
    ~file();

    // The schema the model was created or parsed with; throws kestrum::exception "No schema loaded".
    const schema_definition* schema() const;

    // A new instance whose attributes are all NULL; id -1 takes the next free id. A file without
    // storage gives an empty handle.
    express::base create(const declaration* decl, int id = -1);

    // The instance with this id; throws kestrum::exception when there is none.
    express::base instance_by_id(int id);

    // Entity type names whose instances the next STEP read skips.
    void bypass_type(const std::string& name);

    // `create` with an explicit id refuses an id already in use.
    bool refuse_duplicate_ids = true;
    // Copying from another file converts length values.
    bool scale_length_units_on_add = true;
    // The active storage, held by value.
    std::variant<std::monostate, impl::in_memory_file_storage> storage;
    std::set<std::string> bypass_types;
    bool lazy_indexing = false;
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

    // ----- Editing: references and inverses, attribute upkeep, removal, units, copying -----

    // One handle per reference to #id, in the inverse index's order; an instance that refers to #id
    // twice is listed twice.
    std::vector<express::base> instances_by_reference(int id);
    // Calls `visit` with the id of each instance that refers to #id, as instances_by_reference
    // lists them; stops and returns false at the first false.
    bool all_referencing_instances(int id, const std::function<bool(unsigned int)>& visit);
    // The instances whose entity is `entity` or one of its subtypes and whose attribute at
    // `attribute_index` (-1: any) refers to #id. With a null entity and -1, every referencing
    // instance; a null entity with a position filters by position alone.
    std::vector<express::entity> get_inverse(int id, const declaration* entity, int attribute_index);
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

    // Detaches the instance from the model (references to it are nulled or pruned) and erases it;
    // in batch mode only records it until unbatch().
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
    const schema_definition* schema_ = nullptr;
};

} // namespace kestrum
