// Parsing the instances of a lazily indexed model one at a time, when they are first used.

#include <mutex>
#include <stdexcept>

#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "read/reference_resolution.h"
#include "text/lazy_index_scan.h"
#include "values/derived_slots.h"
#include "values/model_arena.h"
#include "values/text_offsets.h"

namespace kestrum::impl {

void in_memory_file_storage::materialize(instance_data* instance) {
    // Readers on several threads may meet instances that are not loaded yet: the source, the
    // parser's switches and the unnamed values are the model's, so one instance is loaded at a
    // time, while the instances loaded before are read without waiting here.
    const std::lock_guard one_at_a_time(loading);
    auto* lazy = static_cast<lazy_source*>(source.get());
    const std::uint32_t id = instance->id();
    // No offset either when another thread loaded the instance while this one waited.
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
        const entity* ent = instance->declaration()->as_entity();
        row.emplace(load_attributes(&lazy->lexer, id, instance->declaration(), ent, -1));
        track_inverses = true;
        lazy->lexer.reset_pool();
        // The row is made whole before the record gets it: from then on other threads read it.
        if (ent != nullptr) {
            mark_derived_slots(*row, *ent);
        }
        resolve_references(by_id, *row, id, skipped_ids, *logger);
        for (std::size_t i = unnamed_before; i < instances.size(); ++i) {
            resolve_instance_references(instances[i], skipped_ids);
        }
    } catch (...) {
        track_inverses = true;
        lazy->lexer.reset_pool();
        // Typed values of a list that could not be loaded belong to no row.
        instances.resize(unnamed_before);
        throw;
    }
    instance->set_row(std::move(*row));
}

} // namespace kestrum::impl
