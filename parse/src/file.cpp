/*
 * Creates and looks up instances by passing each call to whichever storage the file's variant
 * holds. The variant may also hold none, and the calls differ there: create() returns an empty
 * instance, while instance_by_id() throws. create() also keeps max_id in step with the ids that
 * callers choose.
 */
#include "kestrum/file.h"

#include <stdexcept>

#include "kestrum/exception.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"

namespace kestrum {

namespace {

// Being noreturn, it lets the visitor branch without a storage end without returning a value.
[[noreturn]] void throw_no_storage() { throw std::runtime_error("Storage not initialized"); }

} // namespace

file::file(const uninitialized_tag&, kestrum::logger& logger) : status(5), logger(&logger) {}

file::~file() = default;

const schema_definition* file::schema() const {
    if (!schema_) {
        throw exception("No schema loaded");
    }
    return schema_;
}

express::base file::create(const declaration* decl, int id) {
    // An id of -1 means the caller chose none, so the entity and duplicate checks are skipped.
    if (id != -1) {
        if (!decl->as_entity()) {
            throw exception("Assigning instance id during creation is only valid for entity declarations");
        }
        if (refuse_duplicate_ids) {
            bool taken = false;
            try {
                instance_by_id(id);
                taken = true;
            } catch (const std::exception&) {
                // Any failure of the lookup means the id is free.
            }
            // Thrown outside the try block, whose handler takes a std::exception as a sign that
            // the id is free.
            if (taken) {
                throw exception("An instance with id " + std::to_string(id) + " is already part of this file");
            }
        }
    }
    return std::visit(
        [&](auto& store) -> express::base {
            if constexpr (std::is_same_v<std::decay_t<decltype(store)>, std::monostate>) {
                return {};
            } else {
                express::base created = store.create(decl, id);
                // Raised only after the store has succeeded: creating id 12 when max_id is 9 makes
                // it 12, and id 5 leaves it at 9.
                if (id != -1 && static_cast<unsigned>(id) > max_id) {
                    max_id = static_cast<unsigned>(id);
                }
                return created;
            }
        },
        storage);
}

express::base file::instance_by_id(int id) {
    return std::visit(
        [&](auto& store) -> express::base {
            if constexpr (std::is_same_v<std::decay_t<decltype(store)>, std::monostate>) {
                throw_no_storage();
            } else {
                return store.instance_by_id(id);
            }
        },
        storage);
}

void file::bypass_type(const std::string& name) { bypass_types.insert(name); }

} // namespace kestrum
