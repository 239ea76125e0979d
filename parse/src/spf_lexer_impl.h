#pragma once

// The lexer's template bodies. The scan loop is a member template over the consumer, so every
// grammar instantiates it in its own source with the consumer's reactions inlined; the helpers
// it calls are inline for the same reason.

#include "character_decoder_impl.h"
#include "kestrum/exception.h"
#include "kestrum/spf_lexer.h"

#include <array>
#include <cstdint>
#include <limits>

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
// holds the bytes from the cursor that are already in view; it is empty when the token's first
// byte ended a page.
template <typename Reader>
template <unsigned char Dropped, bool Collect>
inline void spf_lexer<Reader>::read_body_(std::string* text, std::string_view run) const {
    constexpr std::uint8_t stops = impl::byte_class::separator | impl::byte_class::delimiter |
                                   (Dropped == '"' ? impl::byte_class::double_quote : 0) |
                                   (Dropped == '.' ? impl::byte_class::dot : 0);
    if (run.empty()) {
        run = reader_->contiguous();
    }
    for (; !run.empty(); run = reader_->contiguous()) {
        const char* const begin = run.data();
        const char* const end = begin + run.size();
        const char* at = begin;
        while (at != end) {
            const char* kept = at;
            while (kept != end && !(impl::lexer_byte_class[static_cast<unsigned char>(*kept)] & stops)) {
                ++kept;
            }
            if constexpr (Collect) {
                text->append(at, kept);
            }
            at = kept;
            if (at == end) {
                break;
            }
            if (impl::is_delimiter(*at)) {
                reader_->seek(reader_->offset() + static_cast<std::uint64_t>(at - begin));
                return;
            }
            ++at;
        }
        reader_->seek(reader_->offset() + run.size());
    }
}

namespace impl {

// Reads an instance name straight from the bytes in view when the number and the delimiter
// after it are all there; returns how many bytes it used, 0 when the general path must decide
// (separators, page edges, too many digits).
inline std::size_t instance_name_in_place(std::string_view run, int& name) {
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
    read_body_<0, true>(&text, run);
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
    constexpr bool collect = impl::consumer_needs_text<Consumer>();
    for (;;) {
        // Every round starts from the reader: a reaction may have moved it (a literal, or a
        // nested scan of an attribute list).
        std::string_view run = reader_->contiguous();
        std::size_t i = 0;
        while (i < run.size() && impl::is_separator(run[i])) {
            ++i;
        }
        if (i == run.size()) {
            if (run.empty()) {
                return;
            }
            reader_->seek(reader_->offset() + i);
            continue;
        }
        if (run[i] == '/') {
            reader_->seek(reader_->offset() + i);
            if (skip_comment() != 0) {
                continue;
            }
            run = reader_->contiguous();  // a "/" that opens no comment starts a word
            i = 0;
        }
        const std::size_t offset = reader_->offset() + i;
        const char first = run[i];
        reader_->seek(offset + 1);
        run.remove_prefix(i + 1);
        bool stop;
        switch (first) {
        case '$':
        case '(':
        case ')':
        case '*':
        case ',':
        case ';':
        case '=':
            stop = consumer.punctuation(first, offset);
            break;
        case '\'':
            stop = consumer.string_literal(offset);
            break;
        case '#': {
            int name;
            if (const std::size_t used = impl::instance_name_in_place(run, name)) {
                reader_->seek(offset + 1 + used);
            } else {
                name = read_instance_name_(offset, run);
            }
            stop = consumer.identifier(offset, name);
            break;
        }
        case '"':
            if constexpr (collect) {
                std::string& text = get_temp_string();
                text.clear();
                read_body_<'"', true>(&text, run);
                stop = consumer.binary(offset, text);
            } else {
                read_body_<'"', false>(nullptr, run);
                stop = consumer.binary(offset, impl::no_text());
            }
            break;
        case '.':
            if constexpr (collect) {
                std::string& text = get_temp_string();
                text.clear();
                read_body_<'.', true>(&text, run);
                stop = consumer.enumeration(offset, text);
            } else {
                read_body_<'.', false>(nullptr, run);
                stop = consumer.enumeration(offset, impl::no_text());
            }
            break;
        default:
            if constexpr (collect) {
                std::string& text = get_temp_string();
                text.assign(1, first);
                read_body_<0, true>(&text, run);
                stop = consumer.word(offset, text);
            } else {
                read_body_<0, false>(nullptr, run);
                stop = consumer.word(offset, impl::no_text());
            }
            break;
        }
        if (stop) {
            return;
        }
    }
}

} // namespace kestrum
