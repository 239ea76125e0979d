/*
 * Parses reals independently of the process locale and decodes a lone string literal by running
 * the ordinary lexer over it. The text goes into a caller-fed buffer, and a consumer that stops
 * the scan at the first token keeps the decoded result. If that token is not a string literal, an
 * exception is thrown.
 */
#include "text/spf_lexer_impl.h"
#include "text/literal_decoding.h"

#include "kestrum/logger.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

namespace kestrum {

double parse_double_c(const char* text, char** end) {
    // Made once and kept for the life of the process; strtod alone would follow the locale.
    static const locale_t c_numeric = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return strtod_l(text, end, c_numeric);
}

namespace {

// Takes the first token and decodes it when it is a literal.
struct first_literal {
    // Lets the lexer skip the bodies of words, enumerations and binaries without collecting their
    // text, which is ignored here.
    static constexpr bool needs_text = false;

    spf_lexer<file_reader<full_buffer_impl>>& lexer;
    std::string text;
    bool found = false;

    bool punctuation(char, std::size_t) { return true; }
    bool string_literal(std::size_t) {
        // The scan has already moved past the opening quote, so the decoder starts at the
        // literal's first content byte.
        text = lexer.decoder();
        found = true;
        return true;
    }
    bool identifier(std::size_t, int) { return true; }
    bool binary(std::size_t, const std::string&) { return true; }
    bool enumeration(std::size_t, const std::string&) { return true; }
    bool word(std::size_t, const std::string&) { return true; }
};

} // namespace

namespace impl {

std::string decode_spf_string(const std::string& text, logger& log) {
    file_reader<full_buffer_impl> reader(caller_fed_tag{});
    // Only the first character decides: abc is pushed as 'abc', while text that starts with a
    // quote is pushed unchanged.
    if (!text.empty() && text.front() != '\'') {
        reader.source()->push_next_page("'" + text + "'");
    } else {
        reader.source()->push_next_page(text);
    }
    spf_lexer<file_reader<full_buffer_impl>> lexer(&reader, log);
    first_literal consumer{lexer, {}};
    lexer.scan(consumer);
    if (!consumer.found) {
        throw exception("Expected an SPF string");
    }
    return consumer.text;
}

} // namespace impl

std::string decode_spf_string(const std::string& text) { return impl::decode_spf_string(text, logger::root()); }

} // namespace kestrum
