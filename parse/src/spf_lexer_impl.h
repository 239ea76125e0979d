#pragma once

// The lexer's template bodies. The scan loop is a member template over the consumer, so every
// grammar instantiates it in its own source with the consumer's reactions inlined; the helpers
// it calls are inline for the same reason.

#include "character_decoder_impl.h"
#include "kestrum/exception.h"
#include "kestrum/spf_lexer.h"

#include <array>
#include <cstdint>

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
std::string& spf_lexer<Reader>::get_temp_string() const {
    const std::size_t index = in_use_++;
    while (pool_.size() < index / 16 + 1) {
        pool_.push_back(std::make_unique<std::array<std::string, 16>>());
    }
    return (*pool_[index / 16])[index % 16];
}

template <typename Reader>
void spf_lexer<Reader>::reset_pool() const {
    in_use_ = 0;
}

template <typename Reader>
void spf_lexer<Reader>::pop_pool_entry() {
    if (in_use_ != 0) {
        --in_use_;
    }
}

// A body runs to the next delimiter or the end of the input; separators inside it are dropped,
// and so is the Dropped byte (the double quote of a binary, the dot of an enumeration).
template <typename Reader>
template <unsigned char Dropped, bool Collect>
inline void spf_lexer<Reader>::read_body_(std::string* text) const {
    constexpr std::uint8_t stops = impl::byte_class::separator | impl::byte_class::delimiter |
                                   (Dropped == '"' ? impl::byte_class::double_quote : 0) |
                                   (Dropped == '.' ? impl::byte_class::dot : 0);
    for (std::string_view run = reader_->contiguous(); !run.empty(); run = reader_->contiguous()) {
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

template <typename Reader>
inline int spf_lexer<Reader>::read_instance_name_(std::size_t token_offset) {
    // Straight from the reader's bytes when the number and the delimiter after it are in view.
    const std::string_view run = reader_->contiguous();
    if (!run.empty()) {
        const char* const end = run.data() + run.size();
        const char* digits = run.data();
        if (*digits == '+') {
            ++digits;
        }
        int name;
        const auto [stop, error] = std::from_chars(digits, end, name);
        if (error == std::errc() && stop != end && impl::is_delimiter(*stop)) {
            reader_->seek(reader_->offset() + static_cast<std::uint64_t>(stop - run.data()));
            return name;
        }
    }
    std::string& text = get_temp_string();
    text.clear();
    read_body_<0, true>(&text);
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
        std::string_view run = reader_->contiguous();
        if (run.empty()) {
            return;
        }
        if (impl::is_separator(run[0]) || run[0] == '/') {
            skip_separators_and_comments_();
            run = reader_->contiguous();
            if (run.empty()) {
                return;
            }
        }
        const std::size_t offset = reader_->offset();
        const char first = run[0];
        reader_->seek(offset + 1);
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
        case '#':
            stop = consumer.identifier(offset, read_instance_name_(offset));
            break;
        case '"':
            if constexpr (collect) {
                std::string& text = get_temp_string();
                text.clear();
                read_body_<'"', true>(&text);
                stop = consumer.binary(offset, text);
            } else {
                read_body_<'"', false>(nullptr);
                stop = consumer.binary(offset, impl::no_text());
            }
            break;
        case '.':
            if constexpr (collect) {
                std::string& text = get_temp_string();
                text.clear();
                read_body_<'.', true>(&text);
                stop = consumer.enumeration(offset, text);
            } else {
                read_body_<'.', false>(nullptr);
                stop = consumer.enumeration(offset, impl::no_text());
            }
            break;
        default:
            if constexpr (collect) {
                std::string& text = get_temp_string();
                text.assign(1, first);
                read_body_<0, true>(&text);
                stop = consumer.word(offset, text);
            } else {
                read_body_<0, false>(nullptr);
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
