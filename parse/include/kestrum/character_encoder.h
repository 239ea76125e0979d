#pragma once

#include <string>

namespace kestrum {

// Writes text as an exchange-file string literal, quotes included. Printable ASCII is written as
// is (quote and backslash doubled); everything else goes into \X2\ or \X4\ runs, so the literal
// stays within the 7-bit alphabet and reads back to the same text.
class character_encoder {
public:
    explicit character_encoder(const std::string& utf8);
    operator std::string() const;

private:
    std::u32string text_;
};

std::string encode_spf_string(const std::string& utf8);

// UTF-8 to code points; invalid sequences are left out, never thrown on.
std::u32string convert_utf8(const std::string& utf8);
// Code points to UTF-8; surrogates and values beyond U+10FFFF are left out.
std::string convert_utf8(const std::u32string& code_points);

} // namespace kestrum
