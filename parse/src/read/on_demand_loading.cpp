// Parsing the instances of a lazily indexed model one at a time, when they are first used, or all
// at once before several threads read the model.

#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/message_capture.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "model/loading_up_front.h"
#include "read/reference_resolution.h"
#include "text/lazy_index_scan.h"
#include "text/watched_file.h"
#include "threads/forced_unwind.h"
#include "kestrum/library_call.h"
#include "values/derived_slots.h"
#include "values/load_reports.h"
#include "values/model_arena.h"
#include "values/text_offsets.h"

namespace kestrum::impl {

namespace {

// Parses the attribute list at `offset` into the instance's row and resolves its references; what
// the parse reports is kept in the source. Called with the storage's loading lock held.
variant_array parse_row(in_memory_file_storage& storage, lazy_source& lazy, instance_data& instance,
                        std::uint64_t offset) {
    lazy.reader.seek(offset);
    const std::uint32_t id = instance.id();
    const std::size_t unnamed_before = storage.instances.size();
    // The index scan recorded this instance's references already.
    storage.track_inverses = false;
    std::optional<variant_array> row;
    const arena_scope in_arena(storage.arena.get());
    try {
        const entity* ent = instance.declaration()->as_entity();
        row.emplace(storage.load_attributes(&lazy.lexer, id, instance.declaration(), ent, -1, lazy.log));
        storage.track_inverses = true;
        lazy.lexer.reset_pool();
        if (ent != nullptr) {
            mark_derived_slots(*row, *ent);
        }
        resolve_references(storage.by_id, *row, id, storage.skipped_ids, lazy.log);
        for (std::size_t i = unnamed_before; i < storage.instances.size(); ++i) {
            resolve_references(storage.by_id, *storage.instances[i], storage.skipped_ids, lazy.log);
        }
    } catch (...) {
        storage.track_inverses = true;
        lazy.lexer.reset_pool();
        // Typed values of a list that could not be loaded belong to no row.
        storage.instances.resize(unnamed_before);
        throw;
    }
    return std::move(*row);
}

// The Error that names an instance whose load failed, written after what its parse said.
message_capture::entry load_failure(const instance_data& instance, const std::exception_ptr& failure) {
    std::string reason;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        reason = e.what();
    } catch (...) {
        reason = "unknown error";
    }
    return {false, false, logger::error, {}, "Instance #" + std::to_string(instance.id()) + " could not be loaded: " + reason,
            express::base()};
}

// Loads an instance that no load has tried yet, with the storage's loading lock held, and gives
// what it said; with `keep_for_reader`, a load that said something, or failed, is kept for the
// instance's first reader instead, and nothing is given. A load that fails is remembered, with the
// Error that names the instance after what the parse said. Memory that runs out, a file that
// changed and the thread's cancellation are no fault of the instance: std::bad_alloc, file_changed
// and the cancellation's unwinding leave, nothing is remembered, and the next reader tries again
// (and is refused again when the file changed).
load_reports::said load_once(in_memory_file_storage& storage, lazy_source& lazy, instance_data& instance,
                             std::uint64_t offset, bool keep_for_reader) {
    load_reports::untold load;
    std::exception_ptr failure;
    try {
        load.row.emplace(parse_row(storage, lazy, instance, offset));
    } catch (const std::bad_alloc&) {
        lazy.said.take();
        throw;
    } catch (const file_changed&) {
        lazy.said.take();
        throw;
    } catch (...) {
        pass_on_forced_unwind([&] { lazy.said.take(); });
        failure = std::current_exception();
    }
    load.messages = lazy.said.take();
    if (failure) {
        load.messages.push_back(load_failure(instance, failure));
        lazy.reports.fail(instance, failure);
    }
    if (keep_for_reader && !load.messages.empty()) {
        lazy.reports.keep(instance, std::move(load));
        return {};
    }
    if (load.row) {
        // From then on other threads read the row.
        instance.set_row(std::move(*load.row));
    }
    return keep_for_reader ? load_reports::said() : std::move(load.messages);
}

} // namespace

// A load reads the file within whichever call met the instance first, most often a read of one of
// its values: it runs whole, with cancellation held off, and acts on none.
void in_memory_file_storage::materialize(instance_data* instance) {
    const held_cancellation held;
    load_reports::said said;
    std::exception_ptr failure;
    // The file the instance would be read from, when it changed since it was opened.
    std::shared_ptr<const watched_file> changed;
    {
        // Readers on several threads may meet instances that are not loaded yet: the source, the
        // parser's switches and the unnamed values are the model's, so one instance is loaded at
        // a time, while the instances loaded before are read without waiting here.
        const std::lock_guard one_at_a_time(loading);
        auto* lazy = static_cast<lazy_source*>(source.get());
        if (lazy == nullptr) {
            return;
        }
        failure = lazy->reports.failure_of(*instance);
        // No offset either when another thread loaded the instance while this one waited.
        const std::uint64_t offset = text_offsets::of(*instance);
        if (std::optional<load_reports::untold> kept = lazy->reports.take(*instance)) {
            said = std::move(kept->messages);
            if (kept->row) {
                instance->set_row(std::move(*kept->row));
            }
        } else if (!failure && offset != 0) {
            try {
                // Text read after the file changed would mix two files in one model.
                lazy->file->refuse_if_changed();
                said = load_once(*this, *lazy, *instance, offset, false);
                failure = lazy->reports.failure_of(*instance);
            } catch (const file_changed&) {
                failure = std::current_exception();
                changed = lazy->file;
            }
        }
    }
    // Written once the lock is let go: a message may read an instance not loaded yet, which is
    // loaded then, on this thread. A failure is remembered before its messages are written, so that
    // an instance whose load failed throws at once instead of being parsed again. The messages carry
    // no product: they are the model's, whichever conversion reads the instance first, and a
    // conversion on several threads sets its products on loggers of its own, never on the model's.
    message_capture::write_all_without_product(*logger, said);
    if (changed) {
        changed->report_change(*logger);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void load_every_instance(in_memory_file_storage& storage) {
    const library_call call;
    // A file that changed stops the loading; what is left is refused to its readers, and the
    // change is written once the lock is let go, as a reader's messages are.
    std::shared_ptr<const watched_file> changed;
    {
        const std::lock_guard one_at_a_time(storage.loading);
        auto* lazy = static_cast<lazy_source*>(storage.source.get());
        if (lazy == nullptr) {
            return;
        }
        try {
            lazy->file->refuse_if_changed();
            for (const auto& [id, record] : storage.by_id) {
                const std::uint64_t offset = text_offsets::of(*record);
                if (offset != 0 && !lazy->reports.failure_of(*record) && !lazy->reports.keeps(*record)) {
                    load_once(storage, *lazy, *record, offset, true);
                }
            }
        } catch (const file_changed&) {
            changed = lazy->file;
        }
    }
    if (changed) {
        changed->report_change(*storage.logger);
    }
}

} // namespace kestrum::impl
