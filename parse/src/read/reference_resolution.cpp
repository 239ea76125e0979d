/*
 * Replaces the instance references left in records' rows by handles to the instances filed under
 * those names. One row function does the work, and both drivers call it for the records of the map
 * first and for the typed values after them, either in two plain loops or over index ranges handed
 * to several threads. While it runs, the map is only read and each call writes to its own row, so
 * ranges need no lock against each other. The map must keep its entries throughout, because the
 * threaded driver holds iterators into it.
 */
#include "read/reference_resolution.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <variant>

#include "base/heap_room.h"
#include "read/chunked_read.h"
#include "values/variant_array_impl.h"

namespace kestrum::impl {

namespace {

// Receives the one handle that a single reference resolves to, without a vector for it.
struct single_handle {
    // Stays empty when the reference was skipped or not found.
    std::optional<express::base> handle;

    // Both names match those of std::vector, so the same generic lambda can fill this or a vector.
    void push_back(const express::base& found) { handle = found; }
    void emplace_back(const std::shared_ptr<instance_data>& found) { handle.emplace(found); }
};

} // namespace

void resolve_references(const in_memory_file_storage::id_map& by_id, instance_data& instance,
                        const std::vector<unsigned>& skipped, logger& log) {
    if (variant_array* row = instance.row()) {
        resolve_references(by_id, *row, instance.id(), skipped, log);
    }
}

void resolve_references(const in_memory_file_storage::id_map& by_id, variant_array& row, std::uint32_t id,
                        const std::vector<unsigned>& skipped, logger& log) {
    using element = std::variant<instance_reference, express::base>;
    // Adds one handle to `out` or none, so a list shrinks by each reference that leaves. An
    // element that already is a handle passes through unchanged.
    const auto resolve = [&](const element& e, std::size_t slot, auto& out) {
        if (const auto* handle = std::get_if<express::base>(&e)) {
            out.push_back(*handle);
            return;
        }
        const instance_reference& reference = std::get<instance_reference>(e);
        // Tested before the lookup, so a skipped name is never reported. The binary search needs
        // `skipped` in ascending order.
        if (std::binary_search(skipped.begin(), skipped.end(), reference.name)) {
            return;
        }
        if (const auto found = by_id.find(reference.name); found != by_id.end()) {
            out.emplace_back(found->second);
            return;
        }
        log.message(logger::error,
                    "Instance reference #" + std::to_string(reference.name) + " used by instance #" +
                        std::to_string(id) + " at attribute index " + std::to_string(slot) +
                            " not found at offset " + std::to_string(reference.offset),
                        {});
    };
    for (std::size_t i = 0; i < row.size(); ++i) {
        switch (static_cast<argument_type>(row.index(i))) {
        case argument_type::unknown: {
            single_handle found;
            resolve(element(row.get<instance_reference>(i)), i, found);
            // Without a handle the slot becomes blank, so no reference remains in the row and the
            // later attributes keep their index.
            if (!found.handle) {
                row.set(i, blank{});
            } else {
                row.set(i, std::move(*found.handle));
            }
            break;
        }
        case argument_type::unresolved_reference_aggregate: {
            // The handles are gathered apart and set after the loop, since setting the slot
            // replaces the list being read. With #2 skipped, (#1,#2,#3) becomes two handles.
            const auto& list = row.get<std::vector<element>>(i);
            std::vector<express::base> handles;
            handles.reserve(list.size());
            for (const element& e : list) {
                resolve(e, i, handles);
            }
            row.set(i, std::move(handles));
            break;
        }
        case argument_type::unresolved_reference_aggregate_of_aggregates: {
            const auto& lists = row.get<std::vector<std::vector<element>>>(i);
            std::vector<std::vector<express::base>> handles;
            handles.reserve(lists.size());
            for (const auto& list : lists) {
                // An inner list stays even when all its references leave: with #9 unknown,
                // ((#1,#9),(#9)) becomes ((#1),()).
                std::vector<express::base>& inner = handles.emplace_back();
                inner.reserve(list.size());
                for (const element& e : list) {
                    resolve(e, i, inner);
                }
            }
            row.set(i, std::move(handles));
            break;
        }
        default:
            break;
        }
    }
}

void resolve_references_in_order(in_memory_file_storage& storage, const std::vector<unsigned>& skipped) {
    for (const auto& [id, instance] : storage.by_id) {
        resolve_references(storage.by_id, *instance, skipped, *storage.logger);
    }
    for (const auto& instance : storage.instances) {
        resolve_references(storage.by_id, *instance, skipped, *storage.logger);
    }
}

void resolve_references_in_parts(in_memory_file_storage& storage, const std::vector<unsigned>& skipped,
                                 unsigned parts, std::size_t text_bytes) {
    const in_memory_file_storage::id_map& by_id = storage.by_id;
    const std::vector<std::shared_ptr<instance_data>>& typed_values = storage.instances;
    // A part starts walking the map from the nearest of the places noted every `stride` records.
    constexpr std::size_t stride = 4096;
    // For 10000 records the marks stand at positions 0, 4096 and 8192, so reaching a start takes
    // at most 4095 steps.
    std::vector<in_memory_file_storage::id_map::const_iterator> marks;
    marks.reserve(by_id.size() / stride + 1);
    std::size_t position = 0;
    for (auto it = by_id.cbegin(); it != by_id.cend(); ++it, ++position) {
        if (position % stride == 0) {
            marks.push_back(it);
        }
    }
    const std::size_t mapped = by_id.size();
    // Indices below `mapped` count map entries in iteration order, and those from `mapped` on
    // count typed values.
    in_parts(parts, mapped + typed_values.size(), *storage.logger,
             [&](std::size_t begin, std::size_t end, logger& log) {
                 keep_room_on_this_thread(text_bytes);
                 std::size_t i = begin;
                 // A range may begin past the map, where there may be no mark: with 8192 records,
                 // index 8192 would ask for a third mark of two.
                 if (i < mapped) {
                     // Index 5000 starts from mark 1 and takes 904 steps.
                     auto it = std::next(marks[i / stride], static_cast<std::ptrdiff_t>(i % stride));
                     for (; i < std::min(end, mapped); ++i, ++it) {
                         resolve_references(by_id, *it->second, skipped, log);
                     }
                 }
                 // Goes on where the map ended: with 10000 records, the range 9000 to 11000 covers
                 // the last 1000 of them, then typed values 0 to 999.
                 for (; i < end; ++i) {
                     resolve_references(by_id, *typed_values[i - mapped], skipped, log);
                 }
                 give_back_room_on_this_thread(text_bytes);
             });
}

} // namespace kestrum::impl
