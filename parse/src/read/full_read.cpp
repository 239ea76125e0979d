// The full read of STEP text into the in-memory storage, compiled once per reader kind.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/growing_list.h"
#include "base/heap_room.h"
#include "base/huge_pages.h"
#include "base/parallel_reading.h"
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
#include "read/global_id_key.h"
#include "read/instance_filing.h"
#include "read/reference_resolution.h"
#include "read/type_lists_by_name.h"
#include "values/model_arena.h"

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
// chunks' typed values, and their bypassed names, are appended to `typed_values` and `bypassed` as
// each chunk is filed: a chunk's own lists then go with the chunk, while its worker still reads and
// reuses their memory, instead of being held to the end of the read.
template <typename Reader, typename Prepare, typename FileOne, typename Passed>
int read_in_chunks(Reader& reader, instance_streamer<Reader>& streamer, logger& log,
                   const global_id_types& filed_by_id, unsigned threads, const Prepare& prepare,
                   FileOne& file_one, Passed& passed,
                   std::vector<std::shared_ptr<instance_data>>& typed_values,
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
        append_giving_back_old_buffer(typed_values, chunk.typed_values);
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

// Reserves the parser's inverse records for the whole text at once: one reference per 32 bytes of
// text is about what IFC files hold, and reserving it up front spares the regrowth of the largest
// vector of the read.
template <typename Reader>
void reserve_inverse_records(instance_streamer<Reader>& streamer, std::uint64_t text_bytes) {
    std::vector<inverse_record>& records = streamer.inverses().records;
    records.reserve(static_cast<std::size_t>(text_bytes / 32));
    advise_huge_pages(records.data(), records.capacity() * sizeof(inverse_record));
}

// The schema the data section is read with: the one the streamer took from the header, else the
// one FILE_SCHEMA names when it names one. Null, with the storage's status set and the reason
// logged, when there is none.
template <typename Reader>
const schema_definition* schema_of_file(in_memory_file_storage& storage, instance_streamer<Reader>& streamer) {
    const std::vector<std::string> identifiers = schema_identifiers(streamer.header());
    const schema_definition* schema = streamer.schema();
    if (schema != nullptr) {
        return schema;
    }
    if (identifiers.size() == 1) {
        try {
            schema = schema_by_name(identifiers.front());
        } catch (const exception& e) {
            storage.status = 3;
            storage.logger->message(logger::error, e, {});
        }
    }
    if (schema == nullptr) {
        storage.status = identifiers.empty() ? streamer.status() : 3;
        storage.logger->message(logger::error,
                                "No support for file schema encountered (" + joined(identifiers) + ")", {});
    }
    return schema;
}

// The data section of one full read, read into the storage and finished, step by step.
template <typename Reader>
class full_read {
public:
    full_read(in_memory_file_storage& storage, Reader& reader, instance_streamer<Reader>& streamer,
              const schema_definition& schema, unsigned& max_id)
        : storage_(storage),
          reader_(reader),
          streamer_(streamer),
          schema_(schema),
          max_id_(max_id),
          filed_by_id_(schema, schema.declaration_by_name("IfcRoot")),
          filing_(storage, schema, static_cast<std::size_t>(reader.size() - reader.offset()), max_id),
          threads_(threads_for(reader)) {}
    full_read(const full_read&) = delete;
    full_read& operator=(const full_read&) = delete;

    // Reads the instances of the data section and files them; gives the outcome of the read.
    int read_instances() {
        const int outcome = streamer_.status();
        if constexpr (!on_one_thread_only) {
            if (threads_ > 1) {
                return outcome == 0 ? read_on_threads() : outcome;
            }
        }
        size_maps();
        return outcome == 0 ? read_on_one_thread() : outcome;
    }

    // Takes what the parser made beside the instances, the inverse records and the typed values,
    // into the storage.
    void take_results() {
        drop_records_of_replaced(streamer_.inverses().records, filing_.replaced());
        storage_.inverses = std::move(streamer_.inverses());
        storage_.instances = streamer_.steal_instances();
        join_chunk_typed_values();
    }

    // Sorts the inverse records, makes the type lists and, after a read that ended well, resolves
    // the references. Sorting the largest vector of the read and dropping the records that no
    // instance answers touch nothing that making the type lists and resolving the references
    // touch, so a read on several threads does the three side by side, sharing its threads out
    // between them.
    void finish() {
        const std::vector<unsigned> skipped = skipped_names();
        const finishing_threads share = share_out(threads_);
        side_work sorting(threads_ > 1, [&] {
            sort_inverse_records(storage_.inverses.records, share.sorting);
            storage_.inverses.sorted = true;
            storage_.drop_unresolvable_records(skipped, share.sorting);
            if (!share.lists_apart) {
                make_type_lists(share.listing);
            }
        });
        side_work listing(share.lists_apart, [&] {
            if (share.lists_apart) {
                make_type_lists(share.listing);
            }
        });
        storage_.arena->release_unused();
        storage_.logger->status("\rDone scanning file   ", true);
        if (storage_.status == 0) {
            if (threads_ > 1) {
                resolve_references_in_parts(storage_, skipped, share.resolving, reader_.size());
            } else {
                resolve_references_in_order(storage_, skipped);
            }
            storage_.logger->status("Done resolving references", true);
            storage_.arena->release_unused();
        }
        listing.finish();
        sorting.finish();
        // A replaced record is taken out of the type list that the reading thread made as it
        // filed, which leaves the others where they were.
        if (threads_ <= 1) {
            filing_.unlist_replaced_records();
        }
        filing_.forget_replaced_records();
    }

private:
    // The paged reader's cache is bounded and not shared between threads: it reads on one.
    static constexpr bool on_one_thread_only = std::same_as<Reader, file_reader<paged_file_impl>>;

    static unsigned threads_for(const Reader& reader) {
        if constexpr (on_one_thread_only) {
            return 1;
        } else {
            return parallel_reading::settings().threads_for(reader.size() - reader.offset());
        }
    }

    // Making the maps' bucket arrays takes a while (they are zeroed), which a read on several
    // threads spends while the workers read the first chunks.
    void size_maps() {
        // About one instance per hundred bytes of text; reserving spares rehashing the largest map.
        storage_.by_id.reserve(static_cast<std::size_t>(reader_.size() / 100));
        // IFC text holds a GlobalId per few hundred bytes or more; reserving spares rehashing that
        // map.
        storage_.by_guid.reserve(static_cast<std::size_t>(reader_.size() / 512));
    }

    // Text before an offset that every reading has passed is never read again.
    void passed(std::uint64_t offset) {
        if constexpr (std::same_as<Reader, file_reader<full_buffer_impl>>) {
            if (storage_.release_read_text) {
                reader_.source()->release_before(offset);
            }
        }
    }

    // Up to the first empty result, also when the input is exhausted: the streamer then reports
    // input that ended before the DATA section was closed. The instances are listed as they are
    // filed.
    int read_on_one_thread() {
        for (;;) {
            const std::size_t first_inverse = streamer_.inverses().records.size();
            auto next = data_chunk_access::next(streamer_);
            if (!next) {
                return streamer_.status();
            }
            auto& [name, decl, record] = *next;
            const global_id_key global_id = read_global_id_key(filed_by_id_, decl, *record);
            filing_.list_and_file(static_cast<std::uint32_t>(name), decl, std::move(record), global_id,
                                  first_inverse);
            if (streamer_.status() != 0) {
                return streamer_.status();
            }
            passed(reader_.offset());
        }
    }

    int read_on_threads()
        requires(!on_one_thread_only)
    {
        const auto file_one = [this](std::uint32_t name, const declaration* decl, std::shared_ptr<instance_data> record,
                                     const global_id_key& global_id, std::size_t first_inverse) {
            filing_.file(name, decl, std::move(record), global_id, first_inverse);
        };
        const auto pass = [this](std::uint64_t offset) { passed(offset); };
        return read_in_chunks(reader_, streamer_, *storage_.logger, filed_by_id_, threads_, [this] { size_maps(); },
                              file_one, pass, chunk_typed_values_, chunk_bypassed_);
    }

    // The chunks' typed values follow those the reading thread's own streamer made.
    void join_chunk_typed_values() {
        std::vector<std::shared_ptr<instance_data>>& instances = storage_.instances;
        if (instances.empty()) {
            instances.swap(chunk_typed_values_);
            return;
        }
        instances.insert(instances.end(), std::make_move_iterator(chunk_typed_values_.begin()),
                         std::make_move_iterator(chunk_typed_values_.end()));
        std::vector<std::shared_ptr<instance_data>>().swap(chunk_typed_values_);
    }

    // The names of the instances passed over because their type is bypassed, ascending.
    std::vector<unsigned> skipped_names() const {
        std::vector<unsigned> skipped(streamer_.bypassed_instances().begin(), streamer_.bypassed_instances().end());
        if (!chunk_bypassed_.empty()) {
            skipped.insert(skipped.end(), chunk_bypassed_.begin(), chunk_bypassed_.end());
            std::sort(skipped.begin(), skipped.end());
        }
        return skipped;
    }

    // The reading thread lists the instances as it files them, and only sorts the lists it filled
    // out of order; a read on several threads lists them from the records filed by name at the
    // end, which is the order the lists end in, instead of keeping their handles in the meantime.
    // Beside the resolving, which needs it not, the memory the ended workers freed goes back first,
    // so that the lists add to what the model holds rather than to what the workers left.
    void make_type_lists(unsigned threads) {
        if (threads_ > 1) {
            give_back_free_heap_memory(static_cast<std::size_t>(reader_.size()));
            impl::make_type_lists(storage_, schema_, max_id_, threads);
            return;
        }
        filing_.sort_type_lists();
    }

    in_memory_file_storage& storage_;
    Reader& reader_;
    instance_streamer<Reader>& streamer_;
    const schema_definition& schema_;
    unsigned& max_id_;
    const global_id_types filed_by_id_;
    instance_filing filing_;
    const unsigned threads_;
    // The typed values and bypassed names of the chunks a read on several threads took.
    std::vector<std::shared_ptr<instance_data>> chunk_typed_values_;
    std::vector<unsigned> chunk_bypassed_;
};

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
    reserve_inverse_records(streamer, reader->size());
    file_schema = schema_of_file(*this, streamer);
    if (file_schema == nullptr) {
        return;
    }
    // The header entities belong to the header, never to the data instances.
    streamer.yield_header_instances(false);
    streamer.bypass_types(bypass);
    streamer.resolve_references_in_place(true);
    logger->status("Scanning file...", true);

    // The records and values from here on live as long as the model, and go with it at once.
    const arena_scope in_arena(arena.get());
    full_read<Reader> read(*this, *reader, streamer, *file_schema, max_id);
    status = read.read_instances();
    read.take_results();
    read.finish();
}

template void in_memory_file_storage::read_from_stream(file_reader<full_buffer_impl>*, const schema_definition*&,
                                                       unsigned&, const std::set<std::string>&);
template void in_memory_file_storage::read_from_stream(file_reader<paged_file_impl>*, const schema_definition*&,
                                                       unsigned&, const std::set<std::string>&);
template void in_memory_file_storage::read_from_stream(file_reader<pushed_sequential_impl>*,
                                                       const schema_definition*&, unsigned&,
                                                       const std::set<std::string>&);

} // namespace kestrum::impl
