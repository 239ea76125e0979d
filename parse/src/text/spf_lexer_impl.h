#pragma once

// The lexer's template bodies. The scan loop is a member template over the consumer, so every
// grammar instantiates it in its own source with the consumer's reactions inlined; the helpers
// it calls are inline for the same reason.

#include "text/character_decoder_impl.h"
#include "kestrum/exception.h"
#include "kestrum/spf_lexer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrum {

namespace impl {

namespace byte_class {
inline constexpr std::uint8_t separator = 1;
inline constexpr std::uint8_t delimiter = 2;
inline constexpr std::uint8_t double_quote = 4;
inline constexpr std::uint8_t dot = 8;
} // namespace byte_class

inline constexpr std::array<std::uint8_t, 256> lexer_byte_class = [] {
    std::array<std::uint8_t, 256> table{};
    for (unsigned char c : {' ', '\t', '\n', '\r'}) {
        table[c] = byte_class::separator;
    }
    for (unsigned char c : {'(', ')', ',', '/', ';', '='}) {
        table[c] = byte_class::delimiter;
    }
    table['"'] = byte_class::double_quote;
    table['.'] = byte_class::dot;
    return table;
}();

inline bool is_separator(char c) {
    return lexer_byte_class[static_cast<unsigned char>(c)] == byte_class::separator;
}

inline bool is_delimiter(char c) {
    return lexer_byte_class[static_cast<unsigned char>(c)] == byte_class::delimiter;
}

// What a byte starts when the scan meets it between tokens; one table look-up picks the branch.
enum class token_start : std::uint8_t { word, separator, slash, punctuation, string, name, binary, enumeration };

inline constexpr std::array<token_start, 256> lexer_token_start = [] {
    std::array<token_start, 256> table{};
    for (unsigned char c : {' ', '\t', '\n', '\r'}) {
        table[c] = token_start::separator;
    }
    for (unsigned char c : {'$', '(', ')', '*', ',', ';', '='}) {
        table[c] = token_start::punctuation;
    }
    table['/'] = token_start::slash;
    table['\''] = token_start::string;
    table['#'] = token_start::name;
    table['"'] = token_start::binary;
    table['.'] = token_start::enumeration;
    return table;
}();

// The bytes that interrupt a token body: delimiters always; separators and the Dropped byte only
// where the text is kept, since a body that is skipped moves over them anyway.
template <unsigned char Dropped, bool Collect>
inline constexpr std::uint8_t body_stops =
    byte_class::delimiter | (Collect ? byte_class::separator : 0) |
    (Collect && Dropped == '"' ? byte_class::double_quote : 0) | (Collect && Dropped == '.' ? byte_class::dot : 0);

#if defined(__SSE2__)
// Bit i is set when byte i of the sixteen at `at` may interrupt a body. Every delimiter is
// reported exactly; where separators count, all bytes up to the space are reported, and the
// caller tells the real separators from the other control bytes.
template <unsigned char Dropped, bool Collect>
inline unsigned body_stop_mask(const char* at) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto equal = [&block](char c) { return _mm_cmpeq_epi8(block, _mm_set1_epi8(c)); };
    // "(" and ")" differ only in the lowest bit.
    __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(block, _mm_set1_epi8(1)), _mm_set1_epi8(')')),
                                 _mm_or_si128(equal(','), equal('/')));
    stops = _mm_or_si128(stops, _mm_or_si128(equal(';'), equal('=')));
    if constexpr (Collect) {
        stops = _mm_or_si128(stops, _mm_cmpeq_epi8(_mm_subs_epu8(block, _mm_set1_epi8(' ')), _mm_setzero_si128()));
        if constexpr (Dropped != 0) {
            stops = _mm_or_si128(stops, equal(static_cast<char>(Dropped)));
        }
    }
    return static_cast<unsigned>(_mm_movemask_epi8(stops));
}
#endif

// The first byte from `at` on that may interrupt a body, or `end`.
template <unsigned char Dropped, bool Collect>
inline const char* next_body_stop(const char* at, const char* end) {
#if defined(__SSE2__)
    for (; end - at >= 16; at += 16) {
        if (const unsigned mask = body_stop_mask<Dropped, Collect>(at)) {
            return at + std::countr_zero(mask);
        }
    }
#endif
    while (at != end && !(lexer_byte_class[static_cast<unsigned char>(*at)] & body_stops<Dropped, Collect>)) {
        ++at;
    }
    return at;
}

// Moves over a body within one run of bytes: returns the delimiter that ends it, or `end` when
// the body goes on past the run. Kept bytes are appended to `text` a stretch at a time.
template <unsigned char Dropped, bool Collect>
inline const char* body_end(std::string* text, const char* at, const char* end) {
    for (;;) {
        const char* const stop = next_body_stop<Dropped, Collect>(at, end);
        if (stop == end || is_delimiter(*stop)) {
            if constexpr (Collect) {
                text->append(at, stop);
            }
            return stop;
        }
        // Only a collected body stops on anything but a delimiter.
        if constexpr (Collect) {
            const bool dropped = lexer_byte_class[static_cast<unsigned char>(*stop)] & body_stops<Dropped, Collect>;
            text->append(at, dropped ? stop : stop + 1);
        }
        at = stop + 1;
    }
}

template <typename Consumer>
constexpr bool consumer_needs_text() {
    if constexpr (requires { Consumer::needs_text; }) {
        return Consumer::needs_text;
    } else {
        return true;
    }
}

inline const std::string& no_text() {
    static const std::string empty;
    return empty;
}

} // namespace impl

template <typename Reader>
spf_lexer<Reader>::spf_lexer(Reader* reader, logger& log)
    : decoder_(std::make_unique<character_decoder<Reader>>(reader, log)), logger_(log), reader_(reader) {}

template <typename Reader>
spf_lexer<Reader>::~spf_lexer() = default;

template <typename Reader>
inline std::size_t spf_lexer<Reader>::skip_whitespace() const {
    std::size_t skipped = 0;
    for (std::string_view run = reader_->contiguous(); !run.empty(); run = reader_->contiguous()) {
        std::size_t i = 0;
        while (i < run.size() && impl::is_separator(run[i])) {
            ++i;
        }
        reader_->seek(reader_->offset() + i);
        skipped += i;
        if (i < run.size()) {
            break;
        }
    }
    return skipped;
}

template <typename Reader>
inline std::size_t spf_lexer<Reader>::skip_comment() const {
    std::string_view run = reader_->contiguous();
    if (run.empty() || run[0] != '/') {
        return 0;
    }
    const std::uint64_t start = reader_->offset();
    char next;
    if (run.size() >= 2) {
        next = run[1];
    } else {
        Reader ahead = *reader_;
        ahead.increment(1);
        next = ahead.peek();  // a "/" that ends the input is reported as running out of input
    }
    if (next != '*') {
        return 0;
    }
    reader_->seek(start + 2);
    // The star of the opening "/*" does not count toward the closing "*/", so "/*/" stays open.
    bool after_star = false;
    for (run = reader_->contiguous(); !run.empty(); run = reader_->contiguous()) {
        for (std::size_t i = 0; i < run.size(); ++i) {
            if (after_star && run[i] == '/') {
                reader_->seek(reader_->offset() + i + 1);
                return reader_->offset() - start;
            }
            after_star = run[i] == '*';
        }
        reader_->seek(reader_->offset() + run.size());
    }
    return reader_->offset() - start;  // an unterminated comment ends at the end of the input
}

template <typename Reader>
inline void spf_lexer<Reader>::skip_separators_and_comments_() const {
    while (skip_whitespace() != 0 || skip_comment() != 0) {
    }
}

template <typename Reader>
void spf_lexer<Reader>::grow_pool_() const {
    while (pool_.size() < in_use_ / 16 + 1) {
        pool_.push_back(std::make_unique<std::array<std::string, 16>>());
    }
}

// A body runs to the next delimiter or the end of the input; separators inside it are dropped,
// and so is the Dropped byte (the double quote of a binary, the dot of an enumeration). `run`
// holds the bytes from the body's start, at absolute offset `offset`, that are already in view;
// it is empty when the token's first byte ended a page. The cursor ends on the delimiter, which
// is returned (0 when the body ran to the end of the input).
template <typename Reader>
template <unsigned char Dropped, bool Collect>
inline char spf_lexer<Reader>::read_body_(std::string* text, std::uint64_t offset, std::string_view run) const {
    for (;;) {
        const char* const begin = run.data();
        const char* const end = begin + run.size();
        const char* const stop = impl::body_end<Dropped, Collect>(text, begin, end);
        reader_->seek(offset + static_cast<std::uint64_t>(stop - begin));
        if (stop != end) {
            return *stop;
        }
        run = reader_->contiguous();
        if (run.empty()) {
            return 0;
        }
        offset = reader_->offset();
    }
}

// The delimiter that ends a body is the next token when the body's reaction left the cursor on it;
// it is handed over at once, without a new look at the reader. The byte read before the reaction
// still holds, since the input at an offset never changes. A "/" may open a comment and takes the
// long way; so does a body that ran to the end of the input (delimiter 0).
template <typename Reader>
template <typename Consumer>
inline bool spf_lexer<Reader>::follow_delimiter_(Consumer& consumer, char delimiter, std::uint64_t offset) {
    if (impl::lexer_token_start[static_cast<unsigned char>(delimiter)] != impl::token_start::punctuation ||
        reader_->offset() != offset) {
        return false;
    }
    reader_->seek(offset + 1);
    return consumer.punctuation(delimiter, offset);
}

// Reads a word (Dropped 0), enumeration (".") or binary ("\"") token whose body starts at
// `body_offset`, hands it to the consumer, then the delimiter after it. A word's body includes its
// first byte, except for a word that starts with a "/" opening no comment: that "/" is a
// delimiter, so the body starts after it and the text gets it in front.
template <typename Reader>
template <unsigned char Dropped, typename Consumer>
inline bool spf_lexer<Reader>::body_token_(Consumer& consumer, std::uint64_t offset, std::uint64_t body_offset,
                                           std::string_view body) {
    constexpr bool collect = impl::consumer_needs_text<Consumer>();
    std::string* text = nullptr;
    if constexpr (collect) {
        text = &get_temp_string();
        text->clear();
        if (Dropped == 0 && body_offset != offset) {
            text->push_back('/');
        }
    }
    const char delimiter = read_body_<Dropped, collect>(text, body_offset, body);
    const std::uint64_t delimiter_offset = reader_->offset();
    const std::string& delivered = collect ? *text : impl::no_text();
    bool stop;
    if constexpr (Dropped == '"') {
        stop = consumer.binary(offset, delivered);
    } else if constexpr (Dropped == '.') {
        stop = consumer.enumeration(offset, delivered);
    } else {
        stop = consumer.word(offset, delivered);
    }
    return stop || follow_delimiter_(consumer, delimiter, delimiter_offset);
}

namespace impl {

// The value of eight decimal digits held one per byte, the first digit in the lowest byte.
// Zero bytes count as the digit 0, so shorter numbers shifted to the top come out unchanged.
inline std::uint32_t eight_digits_value(std::uint64_t block) {
    block = ((block & 0x0F0F0F0F0F0F0F0Full) * ((10 << 8) + 1)) >> 8;
    block = ((block & 0x00FF00FF00FF00FFull) * ((100 << 16) + 1)) >> 16;
    return static_cast<std::uint32_t>(((block & 0x0000FFFF0000FFFFull) * ((10000ull << 32) + 1)) >> 32);
}

// Reads an instance name straight from the bytes in view when the number and the delimiter
// after it are all there; returns how many bytes it used, 0 when the general path must decide
// (separators, page edges, too many digits).
inline std::size_t instance_name_in_place(std::string_view run, int& name) {
    // Names of up to eight digits, the usual case, are read eight bytes at a time.
    if (run.size() >= 8) {
        std::uint64_t block;
        std::memcpy(&block, run.data(), 8);
        // A byte is a digit when its high half is 3 and adding 6 does not carry out of its low
        // half. A carry out of a byte above 0xF9 disturbs only the bytes after it, and that byte
        // is no digit, so the first non-digit is always found.
        constexpr std::uint64_t high_halves = 0xF0F0F0F0F0F0F0F0ull;
        constexpr std::uint64_t threes = 0x3030303030303030ull;
        const std::uint64_t not_digit =
            ((block & high_halves) ^ threes) | (((block + 0x0606060606060606ull) & high_halves) ^ threes);
        const int digits = std::countr_zero(not_digit) / 8;
        if (digits != 0 && static_cast<std::size_t>(digits) < run.size() &&
            is_delimiter(run[static_cast<std::size_t>(digits)])) {
            name = static_cast<int>(eight_digits_value(block << (64 - 8 * digits)));
            return static_cast<std::size_t>(digits);
        }
    }
    const char* const end = run.data() + run.size();
    const char* at = run.data();
    if (at != end && *at == '+') {
        ++at;
    }
    const bool negative = at != end && *at == '-';
    if (negative) {
        ++at;
    }
    const char* const digits = at;
    std::int64_t value = 0;
    while (at != end && at - digits < 10 && static_cast<unsigned char>(*at - '0') < 10) {
        value = value * 10 + (*at - '0');
        ++at;
    }
    value = negative ? -value : value;
    if (at == digits || at == end || !is_delimiter(*at) || value < std::numeric_limits<int>::min() ||
        value > std::numeric_limits<int>::max()) {
        return 0;
    }
    name = static_cast<int>(value);
    return static_cast<std::size_t>(at - run.data());
}

} // namespace impl

template <typename Reader>
int spf_lexer<Reader>::read_instance_name_(std::size_t token_offset, std::string_view run) {
    std::string& text = get_temp_string();
    text.clear();
    read_body_<0, true>(&text, token_offset + 1, run);
    int name;
    if (!parse_num_<int>(text.data(), text.size(), name)) {
        throw invalid_token_exception(token_offset, text, "instance name");
    }
    pop_pool_entry();
    return name;
}

template <typename Reader>
template <typename Consumer>
void spf_lexer<Reader>::scan(Consumer& consumer) {
    for (;;) {
        // Every round starts from the reader: a reaction may have moved it (a literal, or a
        // nested scan of an attribute list), or made the bytes in view stale (a push into the
        // buffer, a page evicted through a copy of the reader).
        std::string_view run = reader_->contiguous();
        if (run.empty()) {
            return;
        }
        std::uint64_t offset = reader_->offset();
        impl::token_start kind = impl::lexer_token_start[static_cast<unsigned char>(run.front())];
        if (kind == impl::token_start::separator) {
            const std::size_t skipped =
                static_cast<std::size_t>(std::find_if_not(run.begin(), run.end(), impl::is_separator) - run.begin());
            offset += skipped;
            reader_->seek(offset);
            if (skipped == run.size()) {
                continue;
            }
            run.remove_prefix(skipped);
            kind = impl::lexer_token_start[static_cast<unsigned char>(run.front())];
        }
        // More than half of all tokens are punctuation; it is tested first.
        if (kind == impl::token_start::punctuation) {
            reader_->seek(offset + 1);
            if (consumer.punctuation(run.front(), offset)) {
                return;
            }
            continue;
        }
        bool stop;
        if (kind == impl::token_start::word) {
            stop = body_token_<0>(consumer, offset, offset, run);
        } else if (kind == impl::token_start::name) {
            int name;
            run.remove_prefix(1);
            if (const std::size_t used = impl::instance_name_in_place(run, name)) {
                // The delimiter is read before the reaction, which may make the view stale.
                const char delimiter = run[used];
                const std::uint64_t delimiter_offset = offset + 1 + used;
                reader_->seek(delimiter_offset);
                stop = consumer.identifier(offset, name) || follow_delimiter_(consumer, delimiter, delimiter_offset);
            } else {
                name = read_instance_name_(offset, run);
                stop = consumer.identifier(offset, name);
            }
        } else if (kind == impl::token_start::string) {
            reader_->seek(offset + 1);
            stop = consumer.string_literal(offset);
        } else if (kind == impl::token_start::enumeration) {
            stop = body_token_<'.'>(consumer, offset, offset + 1, run.substr(1));
        } else if (kind == impl::token_start::binary) {
            stop = body_token_<'"'>(consumer, offset, offset + 1, run.substr(1));
        } else {
            reader_->seek(offset);
            if (skip_comment() != 0) {
                continue;
            }
            // The look-ahead for the "*" may have made the view stale.
            stop = body_token_<0>(consumer, offset, offset + 1, reader_->contiguous().substr(1));
        }
        if (stop) {
            return;
        }
    }
}

} // namespace kestrum
