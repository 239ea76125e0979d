// Parsing the instances of a lazily indexed model one at a time, when they are first used.

#include <stdexcept>

#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "text/lazy_index_scan.h"
#include "values/model_arena.h"
#include "values/text_offsets.h"

namespace kestrum::impl {

void in_memory_file_storage::materialize(instance_data* instance) {
    auto* lazy = static_cast<lazy_source*>(source.get());
    const std::uint32_t id = instance->id();
    const std::uint64_t offset = text_offsets::of(*instance);
    if (lazy == nullptr || offset == 0) {
        return;
    }
    lazy->reader.seek(offset);
    const std::size_t unnamed_before = instances.size();
    // The index scan recorded this instance's references already.
    track_inverses = false;
    std::optional<variant_array> row;
    const arena_scope in_arena(arena.get());
    try {
        row.emplace(load_attributes(&lazy->lexer, id, instance->declaration(), instance->declaration()->as_entity(), -1));
    } catch (...) {
        track_inverses = true;
        lazy->lexer.reset_pool();
        // Typed values of a list that could not be parsed belong to no row.
        instances.resize(unnamed_before);
        throw;
    }
    track_inverses = true;
    lazy->lexer.reset_pool();
    instance->set_row(std::move(*row));
    instance->populate_derived_();
    if (const auto record = by_id.find(id); record != by_id.end()) {
        resolve_instance_references(record->second, skipped_ids);
    }
    for (std::size_t i = unnamed_before; i < instances.size(); ++i) {
        resolve_instance_references(instances[i], skipped_ids);
    }
}

} // namespace kestrum::impl
