#pragma once

#include "kestrum/character_decoder.h"
#include "kestrum/file_reader.h"

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrum {

class logger;

// Splits exchange-file text into tokens and pushes them to a consumer; every grammar of the
// library is such a consumer. A consumer offers one reaction per token class, each returning
// true to stop the scan after that token:
//
//   bool punctuation(char c, std::size_t offset);          // $ ( ) * , ; =
//   bool string_literal(std::size_t offset);               // must decode or skip() the literal
//                                                          // through decoder()
//   bool identifier(std::size_t offset, int name);         // #name
//   bool binary(std::size_t offset, const std::string& text);       // body without double quotes
//   bool enumeration(std::size_t offset, const std::string& text);  // body without dots
//   bool word(std::size_t offset, const std::string& text);         // keyword or number
//
// Offsets are absolute byte offsets of the token's first byte. Texts live in pooled scratch
// strings that stay valid until handed out again. A consumer that declares
// `static constexpr bool needs_text = false;` receives empty texts, and the lexer moves over
// bodies without copying them.
template <typename Reader>
class spf_lexer {
public:
    spf_lexer(Reader* reader, logger& log);
    ~spf_lexer();
    spf_lexer(const spf_lexer&) = delete;
    spf_lexer& operator=(const spf_lexer&) = delete;

    // Moves over space, tab, line feed and carriage return; returns how many were skipped.
    std::size_t skip_whitespace() const;
    // Moves over one comment when the cursor stands on "/*"; returns non-zero when it did.
    std::size_t skip_comment() const;

    // The next free pooled string, with whatever text it last held.
    std::string& get_temp_string() const {
        const std::size_t index = in_use_++;
        if (index / 16 >= pool_.size()) {
            grow_pool_();
        }
        return (*pool_[index / 16])[index % 16];
    }
    // Makes every pooled string free again.
    void reset_pool() const { in_use_ = 0; }
    // Frees the most recently handed-out string.
    void pop_pool_entry() {
        if (in_use_ != 0) {
            --in_use_;
        }
    }

    template <typename Consumer>
    void scan(Consumer& consumer);

    character_decoder<Reader>& decoder() const { return *decoder_; }
    Reader* reader() const { return reader_; }

private:
    template <unsigned char Dropped, bool Collect>
    char read_body_(std::string* text, std::uint64_t offset, std::string_view run) const;
    template <unsigned char Dropped, typename Consumer>
    bool body_token_(Consumer& consumer, std::uint64_t offset, std::uint64_t body_offset, std::string_view body);
    template <typename Consumer>
    bool follow_delimiter_(Consumer& consumer, char delimiter, std::uint64_t offset);
    int read_instance_name_(std::size_t token_offset, std::string_view run);
    void grow_pool_() const;
    void skip_separators_and_comments_() const;

    std::unique_ptr<character_decoder<Reader>> decoder_;
    logger& logger_;
    mutable std::vector<std::unique_ptr<std::array<std::string, 16>>> pool_;
    mutable std::size_t in_use_ = 0;
    Reader* reader_;
};

// Reads a whole decimal integer, one leading "+" allowed; independent of the process locale.
template <typename T>
    requires std::integral<T>
bool parse_num_(const char* text, std::size_t length, T& out) {
    const char* const end = text + length;
    if (length != 0 && *text == '+') {
        ++text;
    }
    if (text == end) {
        return false;
    }
    T value;
    const auto [stop, error] = std::from_chars(text, end, value);
    if (error != std::errc() || stop != end) {
        return false;
    }
    out = value;
    return true;
}

// strtod in the "C" numeric conventions, whatever the process locale.
double parse_double_c(const char* text, char** end);

// The decoded text of a literal given as a whole string (quotes are added when missing).
std::string decode_spf_string(const std::string& text);

extern template class spf_lexer<file_reader<full_buffer_impl>>;
extern template class spf_lexer<file_reader<paged_file_impl>>;
extern template class spf_lexer<file_reader<pushed_sequential_impl>>;

} // namespace kestrum
