/*
 * Gives names to plug-in kinds and implements the shared handle through which a plug-in's
 * metadata, path and library are read. A handle made from metadata alone has an empty path and no
 * library, while one made from a finished record takes over whatever that record holds.
 */
#include "kestrum/plugin.h"

#include <boost/dll/shared_library.hpp>

#include <stdexcept>

namespace kestrum::plugin {

const char* plugin_kind_name(int kind) {
    switch (kind) {
    case parse_schema: return "parse_schema";
    case mapping: return "mapping";
    case kernel: return "kernel";
    case tree: return "tree";
    case document_serializer: return "document_serializer";
    case geometry_serializer: return "geometry_serializer";
    case opencascade_geometry_ifc_writer: return "opencascade_geometry_ifc_writer";
    case linework_processing: return "linework_processing";
    default: return "unknown";
    }
}

module::module() : data_(std::make_shared<data>()) {}

module::module(const kestrum::plugin::metadata& meta) : data_(std::make_shared<data>()) { data_->meta = meta; }

module::module(std::shared_ptr<data> record) : data_(std::move(record)) {
    // Every accessor reads the record; refusing a null one here keeps them free of checks.
    if (!data_) {
        throw std::invalid_argument("Plugin module record is null");
    }
}

module module::builtin(const kestrum::plugin::metadata& meta) { return module(meta); }

// The reference points into the shared record, so it is valid only while some copy of the handle
// lives.
const kestrum::plugin::metadata& module::meta() const { return data_->meta; }

const std::filesystem::path& module::path() const { return data_->path; }

bool module::is_dynamic() const { return data_->library != nullptr; }

// Stricter than is_dynamic: the library object must exist and also have a library open.
bool module::is_loaded() const { return data_->library && data_->library->is_loaded(); }

// Throws for a built-in handle, so ask is_dynamic first where both sorts can occur.
const boost::dll::shared_library& module::library() const {
    if (!data_->library) {
        throw std::runtime_error("Plugin module is not dynamic");
    }
    return *data_->library;
}

} // namespace kestrum::plugin
