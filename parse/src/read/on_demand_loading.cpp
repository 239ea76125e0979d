// Parsing the instances of a lazily indexed model one at a time, when they are first used.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/message_capture.h"
#include "kestrum/instance_data.h"
#include "kestrum/schema.h"
#include "kestrum/storage.h"
#include "read/reference_resolution.h"
#include "text/lazy_index_scan.h"
#include "text/watched_file.h"
#include "values/derived_slots.h"
#include "values/model_arena.h"
#include "values/text_offsets.h"

namespace kestrum::impl {

namespace {

// The parses that failed and whose messages this thread is writing, with what each threw. Writing
// a message may read the logger's product; were the product such an instance, reading it would
// parse it again, fail again and write the same messages again, without end.
struct failed_parse {
    const instance_data* instance;
    std::exception_ptr failure;
};

thread_local std::vector<failed_parse> failures_being_reported;

// Notes, while it lives, that this thread writes the messages of a failed parse.
class reporting_failure {
public:
    reporting_failure(const instance_data* instance, std::exception_ptr failure) {
        failures_being_reported.push_back({instance, std::move(failure)});
    }
    ~reporting_failure() { failures_being_reported.pop_back(); }
    reporting_failure(const reporting_failure&) = delete;
    reporting_failure& operator=(const reporting_failure&) = delete;
};

// Parses the attribute list at `offset` into the instance's row and resolves its references; what
// the parse reports is kept in the source. Called with the storage's loading lock held.
void parse_row(in_memory_file_storage& storage, lazy_source& lazy, instance_data& instance, std::uint64_t offset) {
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
        // The row is made whole before the record gets it: from then on other threads read it.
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
    instance.set_row(std::move(*row));
}

} // namespace

void in_memory_file_storage::materialize(instance_data* instance) {
    for (const failed_parse& reported : failures_being_reported) {
        if (reported.instance == instance) {
            std::rethrow_exception(reported.failure);
        }
    }
    std::vector<message_capture::entry> said;
    std::exception_ptr failure;
    // The file the instance would be read from, when it changed since it was opened.
    std::shared_ptr<const watched_file> changed;
    {
        // Readers on several threads may meet instances that are not loaded yet: the source, the
        // parser's switches and the unnamed values are the model's, so one instance is loaded at
        // a time, while the instances loaded before are read without waiting here.
        const std::lock_guard one_at_a_time(loading);
        auto* lazy = static_cast<lazy_source*>(source.get());
        // No offset either when another thread loaded the instance while this one waited.
        const std::uint64_t offset = text_offsets::of(*instance);
        if (lazy == nullptr || offset == 0) {
            return;
        }
        try {
            // Text read after the file changed would mix two files in one model.
            lazy->file->refuse_if_changed();
            parse_row(*this, *lazy, *instance, offset);
        } catch (const file_changed&) {
            failure = std::current_exception();
            changed = lazy->file;
        } catch (...) {
            failure = std::current_exception();
        }
        said = lazy->said.take();
    }
    // Written once the lock is let go: a message may read the logger's product, and a product not
    // loaded yet is loaded then, on this thread.
    if (!failure) {
        message_capture::write_all(*logger, said);
        return;
    }
    {
        const reporting_failure reporting(instance, failure);
        message_capture::write_all(*logger, said);
        if (changed) {
            changed->report_change(*logger);
        }
    }
    std::rethrow_exception(failure);
}

} // namespace kestrum::impl
