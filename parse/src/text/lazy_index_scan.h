#pragma once

// The structural pass of a lazy open: one walk over the data section that finds every instance,
// its attribute list's offset, its references and its GlobalId, without building any value.

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/file_reader.h"
#include "kestrum/spf_lexer.h"
#include "text/type_list_order.h"

namespace kestrum {

class declaration;
class logger;
class schema_definition;

namespace impl {

class in_memory_file_storage;

using paged_reader = file_reader<paged_file_impl>;

// What a lazily indexed storage keeps to parse its instances on first access: the file in pages,
// with a lexer (and its decoder) over it.
struct lazy_source {
    lazy_source(const std::string& path, logger& log);

    paged_reader reader;
    spf_lexer<paged_reader> lexer;
};

// The deleter of the storage's lazy source; null is allowed.
void delete_lazy_source(void* source);

struct lazy_scan_outcome {
    // One of the fixed texts that make the caller read the file in full; null when the pass
    // went through.
    const char* reason = nullptr;
    std::uint64_t offset = 0;
    // Instance names filed more than once, each with the position in the storage's inverse
    // records where the records of its last (surviving) instance begin.
    std::unordered_map<std::uint32_t, std::size_t> replaced;
    // Which type lists the pass filed out of name order.
    type_list_order order;
};

// Runs the pass from the reader's position (just after the header) to the ENDSEC that closes the
// DATA section, filing each instance through the storage's lazy indexing step. `bypass` holds one
// byte per declaration of `schema`. A malformed instance name or reference throws
// kestrum::invalid_token_exception; errors of the byte source propagate.
lazy_scan_outcome lazy_index_scan(lazy_source& source, in_memory_file_storage& storage, const schema_definition* schema,
                                  const std::vector<std::uint8_t>& bypass, unsigned& max_id,
                                  const declaration* ifcroot);

} // namespace impl
} // namespace kestrum
