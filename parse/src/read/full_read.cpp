// The full read of STEP text into the in-memory storage, compiled once per reader kind.

#include <algorithm>
#include <array>
#include <concepts>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "base/heap_room.h"
#include "base/huge_pages.h"
#include "kestrum/exception.h"
#include "kestrum/file_reader.h"
#include "kestrum/instance_data.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_header.h"
#include "kestrum/storage.h"
#include "model/inverse_sort.h"
#include "read/chunked_read.h"
#include "read/type_lists_by_name.h"
#include "text/type_list_order.h"
#include "values/model_arena.h"
#include "values/variant_array_impl.h"

namespace kestrum::impl {

namespace {

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        if (!text.empty()) {
            text += ", ";
        }
        text += name;
    }
    return text;
}

// The schema names that FILE_SCHEMA lists; a header that cannot be read lists none.
std::vector<std::string> schema_identifiers(const spf_header* header) {
    try {
        if (header != nullptr) {
            return header->file_schema().schema_identifiers();
        }
    } catch (const std::exception&) {
    }
    return {};
}

// A file that names two instances alike is malformed, but it is read: the later instance takes the
// name. The replaced record then has no owner, and anything still pointing at it would hold an
// expired handle (its type list could no longer be sorted) or describe references that no longer
// exist. Names filed more than once are kept with the position in the parser's inverse records
// where the records of the surviving (last) instance begin.
using replaced_names = std::unordered_map<std::uint32_t, std::size_t>;

// Takes replaced records out of their type lists, which are still in file order. They are taken
// out once every instance is filed, which leaves the lists as taking each out when it was replaced
// would have left them.
void forget_replaced_records(in_memory_file_storage& storage,
                             const std::vector<std::shared_ptr<instance_data>>& replaced) {
    const std::equal_to<express::base> same_record;
    for (const std::shared_ptr<instance_data>& record : replaced) {
        const express::base handle(record);
        if (auto list = storage.by_type.find(record->declaration()); list != storage.by_type.end()) {
            // A replaced instance is mostly filed shortly before its name is taken again.
            auto& handles = list->second;
            const auto found = std::find_if(handles.rbegin(), handles.rend(),
                                            [&](const express::base& h) { return same_record(h, handle); });
            if (found != handles.rend()) {
                handles.erase(std::next(found).base());
            }
            if (handles.empty()) {
                storage.by_type.erase(list);
            }
        }
    }
}

// Takes a replaced record out of the GlobalId map when the map refers to it, before any later
// instance is filed by the same GlobalId.
void forget_global_id(in_memory_file_storage& storage, const std::shared_ptr<instance_data>& replaced) {
    const express::base handle(replaced);
    const std::equal_to<express::base> same_record;
    try {
        const std::string guid = handle.get_attribute_value(0);
        if (guid.size() == 22) {
            std::array<char, 22> key;
            guid.copy(key.data(), key.size());
            if (auto entry = storage.by_guid.find(key);
                entry != storage.by_guid.end() && same_record(entry->second, handle)) {
                storage.by_guid.erase(entry);
            }
        }
    } catch (const std::exception&) {
        // Attribute 0 is no GlobalId text, so the record was never filed by one.
    }
}

// The type list of each declaration, looked up in the map once per declaration rather than once
// per instance.
class type_lists {
public:
    type_lists(in_memory_file_storage& storage, std::size_t declaration_count)
        : storage_(storage), lists_(declaration_count, nullptr) {}

    std::vector<express::base>& of(const declaration* decl) {
        const auto index = static_cast<std::size_t>(decl->schema_index());
        if (index >= lists_.size()) {
            return storage_.by_type[decl];
        }
        if (lists_[index] == nullptr) {
            lists_[index] = &storage_.by_type[decl];
        }
        return *lists_[index];
    }

private:
    in_memory_file_storage& storage_;
    std::vector<std::vector<express::base>*> lists_;
};

// Files one instance the parser yielded, which its type list holds already: by GlobalId and by name.
// A record whose name it takes is added to `replaced_records`.
void file_instance(in_memory_file_storage& storage, std::uint32_t name, std::shared_ptr<instance_data> record,
                   const global_id_key& global_id, unsigned& max_id, replaced_names& replaced,
                   std::vector<std::shared_ptr<instance_data>>& replaced_records, std::size_t first_inverse) {
    express::base handle(record);
    if (global_id.kind == global_id_key::state::ready) {
        file_by_global_id(storage, global_id.text, handle);
    } else if (global_id.kind == global_id_key::state::unread) {
        // The read view converts attribute 0 to text or tells why it cannot, as for any caller.
        try {
            const auto converted = static_cast<std::string>(handle.get_attribute_value(0));
            if (converted.size() == 22) {
                std::array<char, 22> key;
                converted.copy(key.data(), key.size());
                file_by_global_id(storage, key, handle);
            }
        } catch (const exception& e) {
            storage.logger->message(logger::error, e, {});
        }
    }
    // The record is moved into the map unless its name is taken, when it is kept for the entry.
    auto [entry, inserted] = storage.by_id.try_emplace(name, std::move(record));
    if (!inserted) {
        storage.logger->message(logger::warning, "Overwriting instance with name #" + std::to_string(name), {});
        forget_global_id(storage, entry->second);
        replaced_records.push_back(entry->second);
        replaced[name] = first_inverse;
        entry->second = std::move(record);
    }
    max_id = std::max(max_id, static_cast<unsigned>(name));
}

// Receives the one handle that a single reference resolves to, without a vector for it.
struct single_handle {
    std::optional<express::base> handle;

    void push_back(const express::base& found) { handle = found; }
    void emplace_back(const std::shared_ptr<instance_data>& found) { handle.emplace(found); }
};

void resolve_references(const in_memory_file_storage::id_map& by_id, instance_data& instance,
                        const std::vector<unsigned>& skipped, logger& log);

// How the threads of a read are shared out once its instances are filed: sorting the inverse
// records, making the type lists and resolving the references run side by side. Resolving and
// sorting are the long ones; the type lists are one pass over the names. With two threads,
// sorting and then listing take the one beside the resolving.
struct finishing_threads {
    unsigned sorting = 1;
    unsigned listing = 1;
    unsigned resolving = 1;
    // Whether the type lists are made on a thread of their own.
    bool lists_apart = false;
};

finishing_threads share_out(unsigned threads) {
    if (threads < 3) {
        return {};
    }
    const unsigned listing = std::max(1U, threads / 8);
    const unsigned sorting = std::max(1U, (threads - listing) / 2);
    return {sorting, listing, threads - listing - sorting, true};
}

// Reads the data section in chunks on `threads` threads and files the instances in file order
// through `file_one`, writing each chunk's messages and progress lines as they would come from one
// thread; returns the outcome of the read. Workers read the GlobalId keys of the instances that
// `filed_by_id` tells. `prepare` runs once the workers have started, before anything is filed. The
// lists of the chunks' typed values, and their bypassed names, are added to `typed_values` and
// `bypassed`.
template <typename Reader, typename Prepare, typename FileOne, typename Passed>
int read_in_chunks(Reader& reader, instance_streamer<Reader>& streamer, logger& log,
                   const global_id_types& filed_by_id, unsigned threads, const Prepare& prepare,
                   FileOne& file_one, Passed& passed,
                   std::vector<std::vector<std::shared_ptr<instance_data>>>& typed_values,
                   std::vector<unsigned>& bypassed) {
    chunked_read<Reader> chunks(reader, streamer, filed_by_id, threads,
                                parallel_reading::settings().chunk_bytes.load());
    prepare();
    std::vector<inverse_record>& records = streamer.inverses().records;
    std::size_t progress = 0;
    const auto write_progress = [&](std::uint32_t name) {
        if (++progress % 1000 == 0) {
            log.status("\r#" + std::to_string(name), false);
        }
    };
    std::uint64_t position = reader.offset();
    std::uint8_t section = data_chunk_access::section(streamer);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        data_chunk& chunk = chunks.take(i, position, section);
        const std::size_t inverse_base = records.size();
        records.insert(records.end(), chunk.inverses.begin(), chunk.inverses.end());
        std::size_t named = 0;
        for (data_chunk::instance_read& read : chunk.instances) {
            chunk.capture.replay(log, read.messages, write_progress);
            for (; named < read.typed_values_before; ++named) {
                record_identities::assign(*chunk.typed_values[named]);
            }
            record_identities::assign(*read.record);
            file_one(read.name, read.decl, std::move(read.record), read.global_id, inverse_base + read.first_inverse);
        }
        chunk.capture.replay(log, chunk.capture.here(), write_progress);
        for (; named < chunk.typed_values.size(); ++named) {
            record_identities::assign(*chunk.typed_values[named]);
        }
        typed_values.push_back(std::move(chunk.typed_values));
        bypassed.insert(bypassed.end(), chunk.bypassed.begin(), chunk.bypassed.end());
        position = chunk.stop;
        section = chunk.section_at_stop;
        if (chunk.ended) {
            return chunk.status;
        }
        // Workers read only the chunks after this one, each from where it begins.
        passed(std::min(position, chunks.start(i + 1)));
    }
    return 0;
}

} // namespace

template <typename Reader>
void in_memory_file_storage::read_from_stream(Reader* reader, const schema_definition*& file_schema, unsigned& max_id,
                                              const std::set<std::string>& bypass) {
    file_schema = nullptr;
    if (reader->size() == 0 || reader->eof()) {
        status = 1;
        return;
    }
    instance_streamer<Reader> streamer(reader, owner, *logger);
    // One reference per 32 bytes of text is about what IFC files hold; reserving it up front
    // spares the regrowth of the largest vector of the read.
    std::vector<inverse_record>& inverse_records = streamer.inverses().records;
    inverse_records.reserve(static_cast<std::size_t>(reader->size() / 32));
    advise_huge_pages(inverse_records.data(), inverse_records.capacity() * sizeof(inverse_record));
    const std::vector<std::string> identifiers = schema_identifiers(streamer.header());

    file_schema = streamer.schema();
    if (file_schema == nullptr) {
        if (identifiers.size() == 1) {
            try {
                file_schema = schema_by_name(identifiers.front());
            } catch (const exception& e) {
                status = 3;
                logger->message(logger::error, e, {});
            }
        }
        if (file_schema == nullptr) {
            status = identifiers.empty() ? streamer.status() : 3;
            logger->message(logger::error, "No support for file schema encountered (" + joined(identifiers) + ")", {});
            return;
        }
    }
    const declaration* ifcroot = file_schema->declaration_by_name("IfcRoot");

    // The header entities belong to the header, never to the data instances.
    streamer.yield_header_instances(false);
    streamer.bypass_types(bypass);
    streamer.resolve_references_in_place(true);
    logger->status("Scanning file...", true);

    // The records and values from here on live as long as the model, and go with it at once.
    const arena_scope in_arena(arena.get());
    replaced_names replaced;
    std::vector<std::shared_ptr<instance_data>> replaced_records;
    const global_id_types filed_by_id(*file_schema, ifcroot);
    type_list_order order(file_schema->declarations().size());
    type_lists lists(*this, file_schema->declarations().size());
    // Making the maps' bucket arrays takes a while (they are zeroed), which a read on several
    // threads spends while the workers read the first chunks.
    const auto size_maps = [&] {
        // About one instance per hundred bytes of text; reserving spares rehashing the largest map.
        by_id.reserve(static_cast<std::size_t>(reader->size() / 100));
        // IFC text holds a GlobalId per few hundred bytes or more; reserving spares rehashing that
        // map.
        by_guid.reserve(static_cast<std::size_t>(reader->size() / 512));
    };
    heap_room room(static_cast<std::size_t>(reader->size() - reader->offset()));
    const auto file_one = [&](std::uint32_t name, const declaration* decl, std::shared_ptr<instance_data> record,
                              const global_id_key& global_id, std::size_t first_inverse) {
        file_instance(*this, name, std::move(record), global_id, max_id, replaced, replaced_records, first_inverse);
        order.filed(decl, name);
        room.keep_ahead();
    };
    // Text before an offset that every reading has passed is never read again.
    const auto passed = [&](std::uint64_t offset) {
        if constexpr (std::same_as<Reader, file_reader<full_buffer_impl>>) {
            if (release_read_text) {
                reader->source()->release_before(offset);
            }
        }
    };
    int outcome = streamer.status();
    std::vector<std::vector<std::shared_ptr<instance_data>>> chunk_typed_values;
    std::vector<unsigned> chunk_bypassed;
    // The paged reader's cache is bounded and not shared between threads: it reads on one.
    const unsigned threads = std::same_as<Reader, file_reader<paged_file_impl>>
                                 ? 1
                                 : parallel_reading::settings().threads_for(reader->size() - reader->offset());
    if (outcome == 0 && threads > 1) {
        if constexpr (!std::same_as<Reader, file_reader<paged_file_impl>>) {
            outcome = read_in_chunks(*reader, streamer, *logger, filed_by_id, threads, size_maps, file_one, passed,
                                     chunk_typed_values, chunk_bypassed);
        }
    } else {
        size_maps();
    }
    if (outcome == 0 && threads <= 1) {
        // Up to the first empty result, also when the input is exhausted: the streamer then
        // reports input that ended before the DATA section was closed.
        for (;;) {
            const std::size_t first_inverse = streamer.inverses().records.size();
            auto next = streamer.read_instance();
            if (!next) {
                outcome = streamer.status();
                break;
            }
            auto& [name, decl, record] = *next;
            const global_id_key global_id = read_global_id_key(filed_by_id, decl, *record);
            lists.of(decl).emplace_back(record);
            file_one(static_cast<std::uint32_t>(name), decl, std::move(record), global_id, first_inverse);
            if (streamer.status() != 0) {
                outcome = streamer.status();
                break;
            }
            passed(reader->offset());
        }
    }

    status = outcome;
    drop_records_of_replaced(streamer.inverses().records, replaced);
    inverses = std::move(streamer.inverses());
    instances = streamer.steal_instances();
    // Joined at once rather than grown chunk by chunk: the list is among the largest of the read.
    std::size_t typed_values = instances.size();
    for (const auto& list : chunk_typed_values) {
        typed_values += list.size();
    }
    instances.reserve(typed_values);
    for (auto& list : chunk_typed_values) {
        std::move(list.begin(), list.end(), std::back_inserter(instances));
        // Given back at once: the rest of the read is when the model is largest.
        std::vector<std::shared_ptr<instance_data>>().swap(list);
    }
    std::vector<unsigned> skipped(streamer.bypassed_instances().begin(), streamer.bypassed_instances().end());
    if (!chunk_bypassed.empty()) {
        skipped.insert(skipped.end(), chunk_bypassed.begin(), chunk_bypassed.end());
        std::sort(skipped.begin(), skipped.end());
    }
    // Sorting the largest vector of the read and dropping the records that no instance answers
    // touch nothing that making the type lists and resolving the references touch, so a read on
    // several threads does the three side by side, sharing its threads out between them.
    const finishing_threads share = share_out(threads);
    // The reading thread lists the instances as it files them; a read on several threads lists
    // them from the records filed by name at the end, which is the order the lists end in, instead
    // of keeping their handles in the meantime.
    const auto make_type_lists = [&] {
        if (threads > 1) {
            impl::make_type_lists(*this, *file_schema, max_id, share.listing);
            return;
        }
        for (auto& [type, list] : by_type) {
            if (order.may_be_unordered(type)) {
                sort_type_list(list);
            }
        }
    };
    side_work sorting(threads > 1, [&] {
        sort_inverse_records(inverses.records, share.sorting);
        inverses.sorted = true;
        drop_unresolvable_records(skipped, share.sorting);
        if (!share.lists_apart) {
            make_type_lists();
        }
    });
    // A replaced record is taken out of the type list that the reading thread made afterwards,
    // which leaves the others where they were.
    side_work listing(share.lists_apart, [&] {
        if (share.lists_apart) {
            make_type_lists();
        }
    });
    arena->release_unused();
    logger->status("\rDone scanning file   ", true);

    if (status == 0) {
        if (threads > 1) {
            // Each record's references are resolved apart from all others: the records are split
            // between threads, in the order one thread would take them. A part starts walking the
            // map from the nearest of the places noted every `stride` records.
            constexpr std::size_t stride = 4096;
            std::vector<id_map::const_iterator> marks;
            marks.reserve(by_id.size() / stride + 1);
            std::size_t position = 0;
            for (auto it = by_id.cbegin(); it != by_id.cend(); ++it, ++position) {
                if (position % stride == 0) {
                    marks.push_back(it);
                }
            }
            const std::size_t mapped = by_id.size();
            in_parts(share.resolving, mapped + instances.size(), *logger,
                     [&](std::size_t begin, std::size_t end, kestrum::logger& log) {
                         keep_room_on_this_thread(reader->size());
                         std::size_t i = begin;
                         if (i < mapped) {
                             auto it = std::next(marks[i / stride], static_cast<std::ptrdiff_t>(i % stride));
                             for (; i < std::min(end, mapped); ++i, ++it) {
                                 resolve_references(by_id, *it->second, skipped, log);
                             }
                         }
                         for (; i < end; ++i) {
                             resolve_references(by_id, *instances[i - mapped], skipped, log);
                         }
                         give_back_room_on_this_thread(reader->size());
                     });
        } else {
            for (const auto& [id, instance] : by_id) {
                resolve_instance_references(instance, skipped);
            }
            for (const auto& instance : instances) {
                resolve_instance_references(instance, skipped);
            }
        }
        logger->status("Done resolving references", true);
        arena->release_unused();
    }
    listing.finish();
    sorting.finish();
    if (threads <= 1) {
        forget_replaced_records(*this, replaced_records);
    }
    replaced_records.clear();
}

void in_memory_file_storage::resolve_instance_references(const std::shared_ptr<instance_data>& instance,
                                                         const std::vector<unsigned>& skipped) {
    resolve_references(by_id, *instance, skipped, *logger);
}

namespace {

void resolve_references(const in_memory_file_storage::id_map& by_id, instance_data& instance,
                        const std::vector<unsigned>& skipped, logger& log) {
    variant_array* row = instance.row();
    if (row == nullptr) {
        return;
    }
    using element = std::variant<instance_reference, express::base>;
    const auto resolve = [&](const element& e, std::size_t slot, auto& out) {
        if (const auto* handle = std::get_if<express::base>(&e)) {
            out.push_back(*handle);
            return;
        }
        const instance_reference& reference = std::get<instance_reference>(e);
        if (std::binary_search(skipped.begin(), skipped.end(), reference.name)) {
            return;
        }
        if (const auto found = by_id.find(reference.name); found != by_id.end()) {
            out.emplace_back(found->second);
            return;
        }
        log.message(logger::error,
                    "Instance reference #" + std::to_string(reference.name) + " used by instance #" +
                        std::to_string(instance.id()) + " at attribute index " + std::to_string(slot) +
                            " not found at offset " + std::to_string(reference.offset),
                        {});
    };
    for (std::size_t i = 0; i < row->size(); ++i) {
        switch (static_cast<argument_type>(row->index(i))) {
        case argument_type::unknown: {
            single_handle found;
            resolve(element(row->get<instance_reference>(i)), i, found);
            if (!found.handle) {
                row->set(i, blank{});
            } else {
                row->set(i, std::move(*found.handle));
            }
            break;
        }
        case argument_type::unresolved_reference_aggregate: {
            const auto& list = row->get<std::vector<element>>(i);
            std::vector<express::base> handles;
            handles.reserve(list.size());
            for (const element& e : list) {
                resolve(e, i, handles);
            }
            row->set(i, std::move(handles));
            break;
        }
        case argument_type::unresolved_reference_aggregate_of_aggregates: {
            const auto& lists = row->get<std::vector<std::vector<element>>>(i);
            std::vector<std::vector<express::base>> handles;
            handles.reserve(lists.size());
            for (const auto& list : lists) {
                std::vector<express::base>& inner = handles.emplace_back();
                inner.reserve(list.size());
                for (const element& e : list) {
                    resolve(e, i, inner);
                }
            }
            row->set(i, std::move(handles));
            break;
        }
        default:
            break;
        }
    }
}

} // namespace

template void in_memory_file_storage::read_from_stream(file_reader<full_buffer_impl>*, const schema_definition*&,
                                                       unsigned&, const std::set<std::string>&);
template void in_memory_file_storage::read_from_stream(file_reader<paged_file_impl>*, const schema_definition*&,
                                                       unsigned&, const std::set<std::string>&);
template void in_memory_file_storage::read_from_stream(file_reader<pushed_sequential_impl>*,
                                                       const schema_definition*&, unsigned&,
                                                       const std::set<std::string>&);

} // namespace kestrum::impl
