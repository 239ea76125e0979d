#pragma once

// The decoder's template bodies, compiled once per reader kind by the reading-chain sources.

#include "kestrum/character_decoder.h"
#include "kestrum/exception.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrum {

namespace SWAR {

// Appends n bytes as n code points, each byte taken as unsigned.
inline void append_ascii(std::u32string& out, const char* bytes, std::size_t n) {
    const std::size_t old = out.size();
    out.resize(old + n);
    char32_t* target = out.data() + old;
    for (std::size_t i = 0; i < n; ++i) {
        target[i] = static_cast<unsigned char>(bytes[i]);
    }
}

} // namespace SWAR

namespace impl {

void warn_lowercase_hex(logger& log, char digit, std::uint64_t offset);
void warn_not_utf8(logger& log, std::uint64_t offset);
std::size_t settle_raw_bytes(std::u32string& text, const std::vector<std::pair<std::size_t, std::uint64_t>>& raw);
std::string render_code_points(const std::u32string& code_points, int mode, char substitution);

// Bytes that stand for themselves in plain text: 0x01 to 0x7F except the quote and the backslash.
inline constexpr std::array<bool, 256> plain_literal_byte = [] {
    std::array<bool, 256> table{};
    for (int c = 1; c < 0x80; ++c) {
        table[c] = c != '\'' && c != '\\';
    }
    return table;
}();

// The decoder's state word. Flags are added, not or-ed: a flag added twice carries into the
// next one, which is how malformed escapes such as an empty \X2\ run end up rejected.
namespace literal_state {
inline constexpr std::uint32_t esc = 0x2;
inline constexpr std::uint32_t s = 0x4;
inline constexpr std::uint32_t p = 0x8;
inline constexpr std::uint32_t sep = 0x10;
inline constexpr std::uint32_t page = 0x20;
inline constexpr std::uint32_t quote = 0x40;
inline constexpr std::uint32_t x = 0x80;
inline constexpr std::uint32_t x2 = 0x100;
inline constexpr std::uint32_t x4 = 0x200;
inline constexpr std::uint32_t digit(unsigned k) { return 0x400u << k; }
inline constexpr std::uint32_t all_digits = 0x3FC00;
inline constexpr std::uint32_t end_bs = 0x40000;
inline constexpr std::uint32_t end_x = 0x80000;
inline constexpr std::uint32_t end_0 = 0x100000;
inline constexpr std::uint32_t nf = 0x400000;
inline constexpr std::uint32_t group_done = 0x800000;
} // namespace literal_state

// The end of the run of plain bytes that starts at `at`. Where SSE2 is there (every x86-64),
// sixteen bytes are tested at once and the first byte that is not plain is found exactly; else
// eight bytes are tested at once while eight remain (a block with a byte that is not plain goes to
// the byte test). The last bytes go byte by byte.
inline const char* plain_run_end(const char* at, const char* end) {
#if defined(__SSE2__)
    for (; end - at >= 16; at += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i quote = _mm_cmpeq_epi8(block, _mm_set1_epi8('\''));
        const __m128i backslash = _mm_cmpeq_epi8(block, _mm_set1_epi8('\\'));
        const __m128i nul = _mm_cmpeq_epi8(block, _mm_setzero_si128());
        const __m128i special = _mm_or_si128(_mm_or_si128(quote, backslash), nul);
        // The sign bits of the block itself mark the bytes from 0x80 up.
        if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(special) | _mm_movemask_epi8(block))) {
            return at + std::countr_zero(mask);
        }
    }
#endif
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    constexpr std::uint64_t highs = 0x8080808080808080ull;
    for (; end - at >= 8; at += 8) {
        std::uint64_t block;
        std::memcpy(&block, at, 8);
        const std::uint64_t quote = block ^ (ones * '\'');
        const std::uint64_t backslash = block ^ (ones * '\\');
        const std::uint64_t special = ((block - ones) & ~block) | ((quote - ones) & ~quote) |
                                      ((backslash - ones) & ~backslash) | block;
        if (special & highs) {
            break;
        }
    }
    while (at != end && plain_literal_byte[static_cast<unsigned char>(*at)]) {
        ++at;
    }
    return at;
}

// Whether every byte is a printable ASCII character, from the space to the tilde.
inline bool all_printable(const char* at, const char* end) {
    for (; at != end; ++at) {
        if (static_cast<unsigned char>(*at - 0x20) > 0x7E - 0x20) {
            return false;
        }
    }
    return true;
}

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// What only the library's own readers set on a decoder.
struct decoder_access {
    // For a decoder that reads again literals whose lowercase hexadecimal digits an earlier pass
    // over the same text reported already: it reports them no more.
    template <typename Reader>
    static void leave_lowercase_hex_unreported(character_decoder<Reader>& decoder) {
        decoder.report_lowercase_hex_ = false;
    }
};

} // namespace impl

template <typename Reader>
typename character_decoder<Reader>::ConversionMode character_decoder<Reader>::mode =
    character_decoder<Reader>::ConversionMode::utf8;

template <typename Reader>
char character_decoder<Reader>::substitution_character = '_';

template <typename Reader>
character_decoder<Reader>::character_decoder(Reader* reader, logger& log) : reader_(reader), logger_(log) {
    scratch_.reserve(1025);
}

template <typename Reader>
character_decoder<Reader>::operator std::string() {
    // Most literals are plain text closed by a quote within the bytes in view. Their text is those
    // very bytes in every output form (UTF-8 keeps every plain byte; the other forms keep the
    // printable ones), so it is taken whole instead of code point by code point.
    const std::string_view run = reader_->contiguous();
    const char* const begin = run.data();
    const char* const end = begin + run.size();
    const char* const stop = impl::plain_run_end(begin, end);
    const bool kept_as_is =
        mode == ConversionMode::utf8 ||
        ((mode == ConversionMode::substitute || mode == ConversionMode::escape_unicode) &&
         impl::all_printable(begin, stop));
    if (end - stop >= 2 && stop[0] == '\'' && stop[1] != '\'' && kept_as_is) {
        reader_->seek(reader_->offset() + static_cast<std::uint64_t>(stop - begin) + 1);
        return std::string(begin, stop);
    }
    read_<true>(*reader_);
    settle_raw_bytes_();
    return render_();
}

template <typename Reader>
void character_decoder<Reader>::skip() {
    read_<false>(*reader_);
}

template <typename Reader>
std::string character_decoder<Reader>::get(std::size_t& pos) {
    Reader copy = *reader_;
    copy.seek(pos);
    read_<true>(copy);
    pos = copy.offset();
    settle_raw_bytes_();
    return render_();
}

// Some writers put raw UTF-8 bytes, or bytes of a code page, into a literal instead of escaping
// them. Such bytes are never dropped: UTF-8 sequences become their characters, and any other byte
// the ISO 8859-1 character of its value, with one warning per literal.
template <typename Reader>
void character_decoder<Reader>::settle_raw_bytes_() {
    if (raw_bytes_.empty()) [[likely]] {
        return;
    }
    const std::size_t first_other = impl::settle_raw_bytes(scratch_, raw_bytes_);
    if (first_other < raw_bytes_.size()) {
        impl::warn_not_utf8(logger_, raw_bytes_[first_other].second);
    }
    raw_bytes_.clear();
}

template <typename Reader>
std::string character_decoder<Reader>::render_() const {
    return impl::render_code_points(scratch_, static_cast<int>(mode), substitution_character);
}

// Runs the literal's state machine over the reader's contiguous runs. Plain text between
// escapes is appended a run at a time; every other byte goes through the rules in order, the
// first that applies being taken. Emit is false for skip(), which checks the same syntax but
// keeps no text and looks up no code page character.
template <typename Reader>
template <bool Emit>
void character_decoder<Reader>::read_(Reader& reader) {
    using namespace impl::literal_state;
    std::uint32_t st = 0;
    int page_number = 1;
    std::uint32_t accumulator = 0;
    unsigned digit_count = 0;
    if constexpr (Emit) {
        scratch_.clear();
        raw_bytes_.clear();
    }
    for (std::string_view run = reader.contiguous(); !run.empty(); run = reader.contiguous()) {
        const std::uint64_t base = reader.offset();
        const char* const begin = run.data();
        const char* const end = begin + run.size();
        const char* at = begin;
        const auto stop_here = [&] { reader.seek(base + static_cast<std::uint64_t>(at - begin)); };
        while (at != end) {
            if (st == 0) {
                const char* plain = impl::plain_run_end(at, end);
                if (plain != at) {
                    if constexpr (Emit) {
                        SWAR::append_ascii(scratch_, at, static_cast<std::size_t>(plain - at));
                    }
                    at = plain;
                    if (at == end) {
                        break;
                    }
                }
            }
            const char c = *at;
            if (st == quote && c != '\'') {
                // The quote before c closed the literal; every rule below comes to the same end.
                stop_here();
                return;
            }
            const auto emit = [&](char32_t cp) {
                if constexpr (Emit) {
                    scratch_.push_back(cp);
                }
            };
            const auto plain_byte = [&] {
                if (st == 0 || (st == esc && c == '\\') || (st == quote && c == '\'')) {
                    if constexpr (Emit) {
                        if (static_cast<unsigned char>(c) >= 0x80) {
                            raw_bytes_.emplace_back(scratch_.size(), base + static_cast<std::uint64_t>(at - begin));
                        }
                    }
                    emit(static_cast<char32_t>(static_cast<std::int32_t>(static_cast<signed char>(c))));
                    st = 0;
                    accumulator = 0;
                    digit_count = 0;
                    return true;
                }
                if (st == quote) {
                    return false;
                }
                stop_here();
                throw invalid_token_exception(reader.offset(), c);
            };

            if (c == '\0') {
                stop_here();
                return;
            }
            if ((st & s) && (st & sep)) {
                if constexpr (Emit) {
                    stop_here();
                    emit(static_cast<char32_t>(convert_codepage(page_number, static_cast<signed char>(c) + 128)));
                }
                st = 0;
            } else if (st == 0 && c == '\'') {
                st = quote;
            } else if (st == 0 && c == '\\') {
                st = esc;
            } else if (c == '\\') {
                if (!(st & (s | page | x | x2 | x4 | end_0 | nf))) {
                    if (!plain_byte()) {
                        stop_here();
                        return;
                    }
                } else if (st & (page | end_0 | nf)) {
                    st = 0;
                    accumulator = 0;
                    digit_count = 0;
                } else if (st & group_done) {
                    st = st - group_done + end_bs;
                } else {
                    st += sep;
                }
            } else if ((st & end_bs) && c == 'X') {
                st += end_x;
            } else if ((st & end_x) && c == '0') {
                st += end_0;
            } else if ((st & esc) && c == 'X') {
                st += x;
            } else if (!(st & sep) && (st & x) && c == '2') {
                st += x2;
            } else if (!(st & sep) && (st & x) && c == '4') {
                st += x2 + x4;
            } else if ((st & esc) && c == 'P') {
                st += p;
            } else if (!(st & x) && !(st & p) && (st & esc) && (c == 'F' || c == 'N')) {
                // \N\ and \F\ carry no text. After \P the F is a page letter, not this escape.
                st += nf;
            } else if (c >= 'A' && c <= 'I' && (st & esc) && (st & p)) {
                page_number = c - 'A' + 1;
                st += page;
            } else if ((st & esc) && c == 'S') {
                st += s;
            } else if (const int value = impl::hex_value(c);
                       value >= 0 && ((st & (digit(0) | digit(2) | digit(4) | digit(5) | digit(6))) ||
                                      ((st & x) && (st & sep)) || ((st & digit(1)) && (st & x2)) ||
                                      ((st & digit(3)) && (st & x4)))) {
                if (c >= 'a' && report_lowercase_hex_) {
                    impl::warn_lowercase_hex(logger_, c, base + static_cast<std::uint64_t>(at - begin));
                }
                const unsigned k = digit_count;
                accumulator = accumulator * 16 + static_cast<std::uint32_t>(value);
                st += digit(k);
                if ((k == 1 && !(st & x2)) || (k == 3 && !(st & x4)) || k == 7) {
                    emit(static_cast<char32_t>(accumulator));
                    accumulator = 0;
                    digit_count = 0;
                    st = k == 1 ? 0 : ((st & ~(all_digits | group_done)) | group_done);
                } else {
                    digit_count = k + 1;
                }
            } else if (!plain_byte()) {
                stop_here();
                return;
            }
            ++at;
        }
        reader.seek(base + run.size());
    }
}

} // namespace kestrum
