#pragma once

#include <string>
#include <string_view>

namespace kestrum::impl {

// `text` as a JSON string, quotes included, that a strict reader accepts whatever bytes `text`
// holds: valid UTF-8 is kept as its characters, every other byte is escaped as the ISO 8859-1
// character of its value (\u00XX), as the reader of exchange files takes such bytes. Quotes,
// backslashes, slashes and control characters are escaped. For a wide sink each character is one
// wide character, so that both sinks carry the same characters.
template <class Ch>
std::basic_string<Ch> json_string(std::string_view text);

extern template std::string json_string<char>(std::string_view);
extern template std::wstring json_string<wchar_t>(std::string_view);

} // namespace kestrum::impl
