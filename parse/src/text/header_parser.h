#pragma once

// The grammar of the opening of an exchange file, up to the ";" that closes FILE_SCHEMA, driven by
// the instance streamer once per input (and once per pushed page until a header was read).

#include "kestrum/file_reader.h"

namespace kestrum {

class logger;
class schema_definition;
class spf_header;
template <typename Reader>
class spf_lexer;

namespace impl {

class in_memory_file_storage;

enum class header_outcome {
    // Nothing was read: no data yet, or more input may follow and the header is not all there.
    not_started,
    // The parse ended without a schema: an error was logged, or FILE_SCHEMA did not name exactly
    // one schema that the registry knows.
    no_schema,
    // FILE_SCHEMA named one known schema, now in `schema`.
    schema_chosen,
};

// Reads the header from the reader's position into the three entities of `target`, making their
// records through `storage`, and leaves the reader just after FILE_SCHEMA's ";". Grammar errors,
// malformed tokens and input that ends inside the header are logged on `log` at severity error
// and never thrown. What leaves the call: an unreadable identifier list of FILE_SCHEMA (the read
// view's error) and errors of the schema lookup other than an unknown schema.
//
// With `more_input_may_follow` (the push mode) the parse starts only once the buffered input
// holds the header's five statement ends, so a header that arrives in pieces is read whole from
// its start once its last piece is there.
template <typename R>
header_outcome parse_header(spf_lexer<R>& lexer, in_memory_file_storage& storage, spf_header& target, logger& log,
                            const schema_definition*& schema, bool more_input_may_follow);

extern template header_outcome parse_header(spf_lexer<file_reader<full_buffer_impl>>&, in_memory_file_storage&,
                                            spf_header&, logger&, const schema_definition*&, bool);
extern template header_outcome parse_header(spf_lexer<file_reader<paged_file_impl>>&, in_memory_file_storage&,
                                            spf_header&, logger&, const schema_definition*&, bool);
extern template header_outcome parse_header(spf_lexer<file_reader<pushed_sequential_impl>>&, in_memory_file_storage&,
                                            spf_header&, logger&, const schema_definition*&, bool);

} // namespace impl
} // namespace kestrum
