// The reading chain compiled once for the full buffer reader kind.

#include "spf_lexer_impl.h"

namespace kestrum {

template class character_decoder<file_reader<full_buffer_impl>>;
template class spf_lexer<file_reader<full_buffer_impl>>;

} // namespace kestrum
