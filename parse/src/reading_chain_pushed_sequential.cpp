// The reading chain compiled once for the pushed sequential reader kind.

#include "spf_lexer_impl.h"

namespace kestrum {

template class character_decoder<file_reader<pushed_sequential_impl>>;
template class spf_lexer<file_reader<pushed_sequential_impl>>;

} // namespace kestrum
