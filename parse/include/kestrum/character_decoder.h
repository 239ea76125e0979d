#pragma once

#include "kestrum/file_reader.h"

#include <boost/dynamic_bitset_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrum {

class logger;

namespace impl {
struct decoder_access;
} // namespace impl

// Reads one exchange-file string literal at its reader's cursor (just after the opening quote)
// with every escape of the exchange format, and returns the text in the output form `mode` of
// this reader kind. Hosts set `mode` and `substitution_character` of every reader kind they use
// before parsing starts; they are plain variables, read once per literal.
template <typename Reader>
class character_decoder {
public:
    enum class ConversionMode : int { substitute = 0, utf8 = 1, escape_unicode = 2 };

    static ConversionMode mode;
    static char substitution_character;

    character_decoder(Reader* reader, logger& log);

    // Decodes the literal and leaves the cursor just after its closing quote.
    operator std::string();
    // Moves over the literal with the same checks and warnings, producing no text.
    void skip();
    // Decodes the literal whose body starts at `pos` without moving this decoder's reader;
    // `pos` receives the offset just after the literal.
    std::string get(std::size_t& pos);

private:
    friend struct impl::decoder_access;

    template <bool Emit>
    void read_(Reader& reader);
    void settle_raw_bytes_();
    std::string render_() const;

    Reader* reader_;
    logger& logger_;
    std::u32string scratch_;
    // Bytes 0x80 to 0xFF written unescaped in the literal being decoded: their places in the
    // scratch text and their offsets in the input.
    std::vector<std::pair<std::size_t, std::uint64_t>> raw_bytes_;
    bool report_lowercase_hex_ = true;
};

// The code point at `ordinal` of ISO/IEC 8859-`page`.
int convert_codepage(int page, int ordinal);

// The bits of a binary literal's body (the text between its double quotes); the first digit
// gives the number of unused high bits of the second.
boost::dynamic_bitset<unsigned long> binary_from_text(const std::string& body);

extern template class character_decoder<file_reader<full_buffer_impl>>;
extern template class character_decoder<file_reader<paged_file_impl>>;
extern template class character_decoder<file_reader<pushed_sequential_impl>>;

} // namespace kestrum
