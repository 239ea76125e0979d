// The lazy open of the in-memory storage: one structural pass files every instance without its
// attribute row, so that a large file opens at about the speed of tokenising it.

#include <algorithm>
#include <cstring>

#include "kestrum/exception.h"
#include "kestrum/file_reader.h"
#include "kestrum/instance_data.h"
#include "kestrum/instance_streamer.h"
#include "kestrum/logger.h"
#include "kestrum/schema.h"
#include "kestrum/spf_lexer.h"
#include "kestrum/storage.h"
#include "text/lazy_index_scan.h"
#include "values/model_arena.h"

namespace kestrum::impl {

namespace {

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

// A name filed twice leaves the earlier record without owner. Nothing may keep pointing at it: its
// handles leave the type lists and the GlobalId map, the inverse records of its references go,
// and only the surviving instance's offset stays, so that it is parsed from its own text (the
// table by name holds only the last offset of a name already).
void forget_replaced_instances(in_memory_file_storage& storage,
                               const std::unordered_map<std::uint32_t, std::size_t>& replaced) {
    drop_records_of_replaced(storage.inverses.records, replaced);
    for (auto& [decl, list] : storage.by_type) {
        std::erase_if(list, [](const express::base& handle) { return handle.expired(); });
    }
    std::erase_if(storage.by_type, [](const auto& entry) { return entry.second.empty(); });
    std::erase_if(storage.by_guid, [](const auto& entry) { return entry.second.expired(); });
    // The offsets are sorted by name and then by position, so the last pair of a name is the
    // surviving instance's.
    auto& offsets = storage.instance_offsets;
    std::size_t out = 0;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (i + 1 < offsets.size() && offsets[i + 1].first == offsets[i].first) {
            continue;
        }
        offsets[out++] = offsets[i];
    }
    offsets.resize(out);
}

// Instance names up to this many times the number of instances filed so far (and a margin for
// the first ones) go in the table by name. Beyond that the table would be mostly holes, so the
// offsets move to name and offset pairs for the rest of the scan.
constexpr std::size_t dense_spread = 2;
constexpr std::size_t dense_margin = 65536;

// Notes where instance `name`'s attribute list begins, the `filed`-th instance of the scan. A name
// noted again has been replaced, and its later offset is the one kept.
void note_offset(in_memory_file_storage& storage, std::uint32_t name, std::uint64_t offset, std::size_t filed) {
    std::vector<std::uint64_t>& table = storage.offset_by_name;
    auto& pairs = storage.instance_offsets;
    if (pairs.empty()) {
        if (name < table.size()) {
            table[name] = offset;
            return;
        }
        if (name <= dense_spread * filed + dense_margin) {
            table.resize(std::size_t{name} + 1);
            table[name] = offset;
            return;
        }
        for (std::size_t n = 0; n < table.size(); ++n) {
            if (table[n] != 0) {
                pairs.emplace_back(static_cast<std::uint32_t>(n), table[n]);
            }
        }
        std::vector<std::uint64_t>().swap(table);
    }
    pairs.emplace_back(name, offset);
}

} // namespace

bool in_memory_file_storage::index_lazily(const std::string& path, const schema_definition*& schema_out,
                                          unsigned& max_id, const std::set<std::string>& bypass) {
    source = {new lazy_source(path, *logger), &delete_lazy_source};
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
    const declaration* ifcroot = schema_out->declaration_by_name("IfcRoot");
    schema = schema_out;
    references_in_place = true;
    lazily_indexed = true;
    inverses.records.reserve(static_cast<std::size_t>(lazy.reader.size() / 32));
    // About one instance per hundred bytes of text, as for the full read: the largest map and
    // table of the index then never regrow.
    by_id.reserve(static_cast<std::size_t>(lazy.reader.size() / 100));
    offset_by_name.reserve(static_cast<std::size_t>(lazy.reader.size() / 100));
    // Root instances, which have GlobalIds, are rarer: about one per five hundred bytes at most in
    // building models.
    by_guid.reserve(static_cast<std::size_t>(lazy.reader.size() / 512));

    lazy_scan_outcome outcome;
    try {
        const arena_scope in_arena(arena.get());
        outcome = lazy_index_scan(lazy, *this, schema_out, flags, max_id, ifcroot);
    } catch (const invalid_token_exception&) {
        outcome.reason = "invalid token";
        outcome.offset = lazy.reader.offset();
    }
    if (outcome.reason != nullptr) {
        logger->message(logger::notice,
                        std::string("Lazy loading not possible (") + outcome.reason + " at offset " +
                            std::to_string(outcome.offset) + "), parsing the file in full",
                        express::base());
        return false;
    }

    std::sort(skipped_ids.begin(), skipped_ids.end());
    // Names that were too sparse for the table mostly come in order as well, which leaves nothing
    // to sort.
    if (!std::is_sorted(instance_offsets.begin(), instance_offsets.end())) {
        std::sort(instance_offsets.begin(), instance_offsets.end());
    }
    if (!outcome.replaced.empty()) {
        forget_replaced_instances(*this, outcome.replaced);
    }
    inverses.sort();
    drop_unresolvable_records(skipped_ids);
    for (auto& [decl, list] : by_type) {
        if (outcome.order.may_be_unordered(decl)) {
            sort_type_list(list);
        }
    }
    status = 0;
    return true;
}

bool in_memory_file_storage::index_lazy_instance(std::uint32_t name, const declaration* decl,
                                                 std::vector<express::base>& type_list, std::uint64_t offset,
                                                 const std::string* global_id, unsigned& max_id) {
    auto record = make_record(owner, decl, name);
    const express::base handle(record);
    const auto [entry, inserted] = by_id.try_emplace(name, record);
    if (!inserted) {
        logger->message(logger::warning, "Overwriting instance with name #" + std::to_string(name), express::base());
        entry->second = std::move(record);
    }
    note_offset(*this, name, offset, by_id.size());
    type_list.push_back(handle);
    max_id = std::max<unsigned>(max_id, name);
    if (global_id != nullptr) {
        const bool escaped = global_id->find('\\') != std::string::npos || global_id->find("''") != std::string::npos;
        // Given whole with its quotes, so that a text that itself begins with a quote decodes right.
        const std::string decoded = escaped ? decode_spf_string("'" + *global_id + "'") : std::string();
        const std::string& text = escaped ? decoded : *global_id;
        if (text.size() == 22) {
            std::array<char, 22> key;
            std::memcpy(key.data(), text.data(), key.size());
            const auto [slot, fresh] = by_guid.try_emplace(key, handle);
            if (!fresh) {
                logger->message(logger::warning, "Instance encountered with non-unique GlobalId " + text,
                                express::base());
                slot->second = handle;
            }
        }
    }
    return !inserted;
}

} // namespace kestrum::impl
