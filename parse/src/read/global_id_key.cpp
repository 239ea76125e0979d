/*
 * Takes the GlobalId from an instance's first attribute as a fixed-size key and files handles
 * under such keys. A per-schema table, filled once, answers whether a declaration is an IfcRoot or
 * derives from it, so reading a key walks no inheritance chain. Keys are read apart from filing,
 * which alone changes the storage.
 */
#include "read/global_id_key.h"

#include <string>
#include <utility>

#include "kestrum/argument_type.h"
#include "kestrum/logger.h"
#include "values/variant_array_impl.h"

namespace kestrum::impl {

global_id_types::global_id_types(const schema_definition& schema, const declaration* ifcroot)
    : ifcroot_(ifcroot), answers_(schema.declarations().size(), 0) {
    // Needs a non-null ifcroot as soon as the schema has a declaration.
    for (const declaration* decl : schema.declarations()) {
        if (const auto index = static_cast<std::size_t>(decl->schema_index()); index < answers_.size()) {
            answers_[index] = decl->is(*ifcroot) ? 1 : 0;
        }
    }
}

global_id_key read_global_id_key(const global_id_types& filed_by_id, const declaration* decl,
                                 const instance_data& record) {
    global_id_key key;
    if (!filed_by_id(decl)) {
        return key;
    }
    const variant_array* row = record.row();
    // The type check must precede get<std::string>(0); a missing row, an empty row or a non-string
    // first value gives unread.
    if (row == nullptr || row->size() == 0 || row->index(0) != static_cast<unsigned>(argument_type::string)) {
        key.kind = global_id_key::state::unread;
        return key;
    }
    const std::string& text = row->get<std::string>(0);
    // Text of another length, even one character short, leaves the kind at its default, not
    // unread.
    if (text.size() == key.text.size()) {
        text.copy(key.text.data(), key.text.size());
        key.kind = global_id_key::state::ready;
    }
    return key;
}

void file_by_global_id(in_memory_file_storage& storage, const std::array<char, 22>& key, express::base handle) {
    // try_emplace leaves the handle alone when the key is taken, so it can still move in then.
    auto [entry, inserted] = storage.by_guid.try_emplace(key, std::move(handle));
    if (!inserted) {
        storage.logger->message(logger::warning,
                                "Instance encountered with non-unique GlobalId " + std::string(key.begin(), key.end()),
                                {});
        // The later instance wins: after two with one key, the map holds the second handle.
        entry->second = std::move(handle);
    }
}

} // namespace kestrum::impl
