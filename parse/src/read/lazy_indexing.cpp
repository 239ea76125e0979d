// The lazy open of the in-memory storage: one structural pass files every instance without its
// attribute row, so that a large file opens at about the speed of tokenising it.

#include <algorithm>
#include <array>
#include <cstring>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/huge_pages.h"
#include "base/parallel_reading.h"
#include "kestrum/exception.h"
#include "kestrum/file_reader.h"
#include "kestrum/instance_data.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_lexer.h"
#include "kestrum/storage.h"
#include "model/inverse_sort.h"
#include "read/chunked_read.h"
#include "read/global_id_key.h"
#include "read/lazy_chunked_scan.h"
#include "read/type_lists_by_name.h"
#include "text/instance_header_consumer.h"
#include "text/lazy_index_scan.h"
#include "text/literal_decoding.h"
#include "values/model_arena.h"
#include "values/record_identities.h"

namespace kestrum::impl {

namespace {

// The text between single quotes, built by appending: GCC 12 warns falsely about the overlap of a
// literal put in front of a fresh string.
std::string quoted(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 2);
    result += '\'';
    result += text;
    result += '\'';
    return result;
}

void mark_entity_and_subtypes(const entity& e, std::vector<std::uint8_t>& flags) {
    flags[static_cast<std::size_t>(e.schema_index())] = 1;
    for (const entity* sub : e.subtypes()) {
        mark_entity_and_subtypes(*sub, flags);
    }
}

std::vector<std::uint8_t> bypass_flags(const schema_definition& schema, const std::set<std::string>& names) {
    std::vector<std::uint8_t> flags(schema.declarations().size(), 0);
    for (const std::string& name : names) {
        const declaration* decl;
        try {
            decl = schema.declaration_by_name(name);
        } catch (const exception&) {
            continue;  // a type this schema does not have has no instances to pass over
        }
        if (const entity* e = decl->as_entity()) {
            mark_entity_and_subtypes(*e, flags);
        }
    }
    return flags;
}

// A name filed twice leaves the earlier record without owner. Nothing may keep pointing at it: the
// inverse records of its references go by where they stand, before they are sorted, the type lists
// are made from the records that kept their names, and its handle leaves the GlobalId map here.
void forget_replaced_instances(in_memory_file_storage& storage) {
    std::erase_if(storage.by_guid, [](const auto& entry) { return entry.second.expired(); });
}

// Files what the pass found, stretch after stretch, and writes each stretch's messages where one
// thread scanning the whole file would have written them.
class lazy_filing {
public:
    lazy_filing(in_memory_file_storage& storage, unsigned& max_id) : storage_(storage), max_id_(max_id) {}

    void file(lazy_chunk& chunk) {
        std::vector<inverse_record>& records = storage_.inverses.records;
        const std::size_t inverse_base = records.size();
        records.insert(records.end(), chunk.inverses.begin(), chunk.inverses.end());
        storage_.skipped_ids.insert(storage_.skipped_ids.end(), chunk.skipped.begin(), chunk.skipped.end());
        next_keyword_ = 0;
        written_ = 0;
        std::uint32_t identity = record_identities::reserve(static_cast<std::uint32_t>(chunk.instances.size()));
        auto global_id_handle = chunk.global_id_handles.begin();
        for (lazy_scanned_instance& found : chunk.instances) {
            write_messages(chunk, found.messages);
            record_identities::assign(*found.record, identity++);
            if (!file_by_name(found)) {
                replaced[found.name] = inverse_base + found.first_inverse;
            }
            if (found.global_id_size != 0) {
                file_by_global_id(chunk, found, std::move(*global_id_handle++));
            }
        }
        write_messages(chunk, chunk.capture.here().entries);
    }

    // Names filed more than once, each with the position in the storage's inverse records where
    // the records of its last (surviving) instance begin.
    std::unordered_map<std::uint32_t, std::size_t> replaced;

private:
    // Files the record by its name; false when it replaced an instance of the same name.
    bool file_by_name(lazy_scanned_instance& found) {
        const std::uint32_t name = found.name;
        const auto [entry, inserted] = storage_.by_id.try_emplace(name, std::move(found.record));
        if (!inserted) {
            storage_.logger->message(logger::warning, "Overwriting instance with name #" + std::to_string(name),
                                     express::base());
            entry->second = std::move(found.record);
        }
        max_id_ = std::max<unsigned>(max_id_, name);
        return inserted;
    }

    // Files the record by the GlobalId the pass kept for it, when that is one once decoded.
    void file_by_global_id(const lazy_chunk& chunk, const lazy_scanned_instance& found, express::base handle) {
        const bool escaped = (found.global_id_size & lazy_scanned_instance::escaped) != 0;
        const std::string_view raw(chunk.global_ids.data() + found.global_id,
                                   found.global_id_size & ~lazy_scanned_instance::escaped);
        // Given whole with its quotes, so that a text that itself begins with a quote decodes right.
        const std::string decoded = escaped ? decode_spf_string(quoted(raw), unheard_) : std::string();
        const std::string_view text = escaped ? std::string_view(decoded) : raw;
        if (text.size() != 22) {
            return;
        }
        std::array<char, 22> key;
        std::memcpy(key.data(), text.data(), key.size());
        impl::file_by_global_id(storage_, key, std::move(handle));
    }

    // Writes the stretch's messages up to `until`, leaving out the report of a keyword that an
    // earlier stretch reported already.
    void write_messages(lazy_chunk& chunk, std::size_t until) {
        if (until == written_) {
            return;
        }
        const auto no_progress = [](std::uint32_t) {};
        for (; next_keyword_ < chunk.unusable_keywords.size(); ++next_keyword_) {
            const auto& [keyword, message] = chunk.unusable_keywords[next_keyword_];
            if (message >= until) {
                break;
            }
            chunk.capture.replay(*storage_.logger, {message, 0}, no_progress);
            if (!reported_keywords_.insert(keyword).second) {
                chunk.capture.pass_over_next();
            }
        }
        chunk.capture.replay(*storage_.logger, {until, 0}, no_progress);
        written_ = until;
    }

    in_memory_file_storage& storage_;
    unsigned& max_id_;
    std::unordered_set<std::string> reported_keywords_;
    // Decoding a GlobalId again says nothing: the scan reported what its text holds.
    logger unheard_;
    std::size_t next_keyword_ = 0;
    // The messages of the stretch written so far.
    std::size_t written_ = 0;
};

// Makes room for the index of a text of `size` bytes, so that its largest map and table never
// regrow: about one instance per hundred bytes of text, as for the full read, one reference per 32
// bytes, and, rarer, a root instance with a GlobalId per five hundred bytes at most in building
// models.
void reserve_index(in_memory_file_storage& storage, std::uint64_t size) {
    storage.inverses.records.reserve(static_cast<std::size_t>(size / 32));
    advise_huge_pages(storage.inverses.records.data(), storage.inverses.records.capacity() * sizeof(inverse_record));
    storage.by_id.reserve(static_cast<std::size_t>(size / 100));
    storage.by_guid.reserve(static_cast<std::size_t>(size / 512));
}

// Makes the type lists on half the threads while the inverse records are sorted on the others, and
// those that lead nowhere dropped: the two touch different parts of the index, and the scanning
// threads are done.
void finish_index(in_memory_file_storage& storage, unsigned max_id, unsigned threads) {
    const unsigned listing = std::max(1U, threads / 2);
    const unsigned sorting_threads = std::max(1U, threads - listing);
    side_work sorting(threads > 1, [&] {
        sort_inverse_records(storage.inverses.records, sorting_threads);
        storage.inverses.sorted = true;
        storage.drop_unresolvable_records(storage.skipped_ids, sorting_threads);
    });
    make_type_lists(storage, *storage.schema, max_id, listing);
    sorting.finish();
}

} // namespace

bool in_memory_file_storage::index_lazily(const std::shared_ptr<watched_file>& file,
                                          const schema_definition*& schema_out, unsigned& max_id,
                                          const std::set<std::string>& bypass) {
    source = {new lazy_source(file), &delete_lazy_source};
    lazy_source& lazy = *static_cast<lazy_source*>(source.get());
    if (lazy.reader.size() == 0) {
        return false;
    }
    {
        // Only for the header: it leaves the reader just after FILE_SCHEMA.
        instance_streamer<paged_reader> header_reader(&lazy.reader, owner, *logger);
        schema_out = header_reader.schema();
    }
    if (schema_out == nullptr) {
        return false;
    }
    const std::vector<std::uint8_t> flags = bypass_flags(*schema_out, bypass);
    const global_id_types by_global_id(*schema_out, schema_out->declaration_by_name("IfcRoot"));
    schema = schema_out;
    references_in_place = true;
    lazily_indexed = true;
    const std::uint64_t size = lazy.reader.size();
    const lazy_scan_setup setup{owner, schema_out, &flags, &by_global_id.by_schema_index()};
    lazy_scan_state from{lazy.reader.offset(), before_data, false};
    const parallel_reading& reading = parallel_reading::settings();
    const std::size_t chunk_bytes = std::max<std::size_t>(1, reading.chunk_bytes.load());
    const unsigned threads = reading.threads_for(size - from.position);
    lazy_filing filing(*this, max_id);
    bool ended = false;
    {
        const arena_scope in_arena(arena.get());
        // The stretches are found through pages of their own, which leaves the pages of the
        // storage's reader to the instances loaded later.
        paged_reader scout(file, lazy_page_size, 2);
        scout.seek(from.position);
        lazy_chunked_scan chunks(file, setup, chunk_starts(scout, chunk_bytes), size, from, threads);
        // While the first stretches are scanned.
        reserve_index(*this, size);
        for (std::size_t i = 0; i < chunks.size() && !ended; ++i) {
            lazy_chunk& chunk = chunks.take(i, from);
            // A stretch cut short by an exception (memory that ran out, say) may end in an instance
            // half made: the read fails with that exception, and nothing of the stretch is filed.
            if (chunk.failure) {
                std::rethrow_exception(chunk.failure);
            }
            filing.file(chunk);
            if (chunk.last && chunk.reason != nullptr) {
                logger->message(logger::notice,
                                std::string("Lazy loading not possible (") + chunk.reason + " at offset " +
                                    std::to_string(chunk.reason_offset) + "), parsing the file in full",
                                express::base());
                return false;
            }
            ended = chunk.last;
            from = chunk.stop;
        }
    }

    // Touched in whole huge pages, the rest of the arenas' last blocks would be held for the model's
    // life.
    arena->release_unused();
    std::sort(skipped_ids.begin(), skipped_ids.end());
    if (!filing.replaced.empty()) {
        drop_records_of_replaced(inverses.records, filing.replaced);
    }
    finish_index(*this, max_id, threads);
    if (!filing.replaced.empty()) {
        forget_replaced_instances(*this);
    }
    status = 0;
    return true;
}

} // namespace kestrum::impl
