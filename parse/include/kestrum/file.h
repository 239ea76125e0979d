#pragma once

#include <memory>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "kestrum/express.h"
#include "kestrum/storage.h"

namespace kestrum {

class declaration;
class logger;
class schema_definition;
class spf_header;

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
    // The header section of the model; may be null.
    std::unique_ptr<spf_header> header;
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

private:
    const schema_definition* schema_ = nullptr;
};

} // namespace kestrum
