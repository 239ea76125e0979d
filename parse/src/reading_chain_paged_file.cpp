// The reading chain compiled once for the paged file reader kind.

#include "spf_lexer_impl.h"

namespace kestrum {

template class character_decoder<file_reader<paged_file_impl>>;
template class spf_lexer<file_reader<paged_file_impl>>;

} // namespace kestrum
