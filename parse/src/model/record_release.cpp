#include "model/record_release.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>

#include "base/parallel_reading.h"
#include "kestrum/instance_data.h"
#include "kestrum/reading_threads.h"
#include "kestrum/library_call.h"
#include "values/model_arena.h"
#include "values/variant_array_impl.h"

namespace kestrum::impl {

namespace {

using record_pointer = std::shared_ptr<instance_data>;

// Releases records in the order given. The typed values they hold lie scattered among the rows of
// the instances that refer to them, which are gone by then, so each would wait for its record and
// then for its row to come from memory; asking for both some records ahead lets those waits
// overlap, which the atomic operations of releasing a record otherwise keep apart.
template <typename At>
void release_in_order(std::size_t count, const At& at) noexcept {
    constexpr std::size_t record_lead = 24;
    constexpr std::size_t row_lead = 16;
    for (std::size_t i = 0; i < count; ++i) {
        if (i + record_lead < count) {
            __builtin_prefetch(at(i + record_lead).get());
        }
        if (i + row_lead < count && at(i + row_lead)) {
            if (const variant_array* row = at(i + row_lead)->row()) {
                __builtin_prefetch(row_memory::of(*row));
            }
        }
        at(i).reset();
    }
}

// What one thread found in its share of the by-id map's buckets and of the typed values: the
// records, by the arena they come from.
using found_by_source = std::vector<std::vector<record_pointer*>>;

// The records of the map and the typed values, found on `parts` threads; empty when there was no
// memory for the lists.
std::vector<found_by_source> find_by_source(const record_sources& sources, in_memory_file_storage::id_map& by_id,
                                            std::vector<record_pointer>& typed_values, std::size_t parts) {
    std::vector<found_by_source> found(parts, found_by_source(sources.count()));
    std::atomic<bool> complete{true};
    const std::size_t buckets = by_id.bucket_count();
    const std::size_t typed = typed_values.size();
    on_threads(parts, [&](std::size_t part) {
        found_by_source& mine = found[part];
        const auto add = [&](record_pointer& record) {
            if (record) {
                mine[sources.of(record.get())].push_back(&record);
            }
        };
        try {
            for (std::size_t b = buckets * part / parts; b < buckets * (part + 1) / parts; ++b) {
                for (auto it = by_id.begin(b); it != by_id.end(b); ++it) {
                    add(it->second);
                }
            }
            for (std::size_t i = typed * part / parts; i < typed * (part + 1) / parts; ++i) {
                add(typed_values[i]);
            }
        } catch (const std::bad_alloc&) {
            complete = false;
        }
    });
    if (!complete) {
        found.clear();
    }
    return found;
}

// Releases the records that come from `source`, as each thread found them.
void release_source(const record_sources& sources, const std::vector<found_by_source>& found,
                    std::size_t source) noexcept {
    if (model_arena* const arena = sources.arena(source)) {
        arena->close_here();
    }
    for (const found_by_source& part : found) {
        const std::vector<record_pointer*>& records = part[source];
        release_in_order(records.size(), [&](std::size_t i) -> record_pointer& { return *records[i]; });
    }
}

} // namespace

void release_records(model_arena& arena, in_memory_file_storage::id_map& by_id,
                     std::vector<record_pointer>& typed_values, bool with_rows) noexcept {
    // Waiting for the threads that share the work is a cancellation point, which must not take
    // effect in a function that throws nothing: the thread's next cancellation point takes it.
    const held_cancellation held;
    if (with_rows) {
        std::optional<record_sources> sources;
        std::vector<found_by_source> found;
        try {
            sources.emplace(arena);
            const std::size_t parts = std::min<std::size_t>(sources->count(), reading_threads());
            if (sources->holding() > 1 && parts > 1) {
                found = find_by_source(*sources, by_id, typed_values, parts);
                arena.share_closing();
                // With fewer threads than sources, a thread takes every parts-th source.
                on_threads(parts, [&](std::size_t part) {
                    for (std::size_t source = part; source < sources->count(); source += parts) {
                        release_source(*sources, found, source);
                    }
                });
            }
        } catch (...) {
            // Without the memory or the threads to share the work, this thread does what is left.
            for (std::size_t source = 0; !found.empty() && source < sources->count(); ++source) {
                release_source(*sources, found, source);
            }
        }
        // The counting of every arena's holds is this thread's again.
        arena.start_closing();
    }
    // Emptied at once rather than cleared, which would zero a bucket array that goes anyway.
    const in_memory_file_storage::id_map going(std::move(by_id));
    release_in_order(typed_values.size(), [&](std::size_t i) -> record_pointer& { return typed_values[i]; });
}

} // namespace kestrum::impl
