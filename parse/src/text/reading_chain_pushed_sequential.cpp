// The reading chain compiled once for the pushed sequential reader kind.

#include "text/attribute_list_parser_impl.h"
#include "text/header_parser_impl.h"
#include "text/instance_streamer_impl.h"
#include "text/spf_lexer_impl.h"

namespace kestrum {

template class character_decoder<file_reader<pushed_sequential_impl>>;
// Instantiating the class emits its ordinary members only; member templates such as scan are
// instantiated wherever a consumer type is supplied.
template class spf_lexer<file_reader<pushed_sequential_impl>>;

// in_memory_file_storage is not a template itself, so its member templates have to be named one by
// one, with signatures that match their declarations exactly or the build fails.
template std::shared_ptr<instance_data> impl::in_memory_file_storage::load(
    spf_lexer<file_reader<pushed_sequential_impl>>*, std::optional<unsigned long>, const declaration*,
    const entity*, int);
template variant_array impl::in_memory_file_storage::load_attributes(
    spf_lexer<file_reader<pushed_sequential_impl>>*, std::optional<unsigned long>, const declaration*,
    const entity*, int, kestrum::logger&);

template impl::header_outcome impl::parse_header(spf_lexer<file_reader<pushed_sequential_impl>>&, impl::in_memory_file_storage&,
                                                 spf_header&, logger&, const schema_definition*&, bool);
template class instance_streamer<file_reader<pushed_sequential_impl>>;

} // namespace kestrum
