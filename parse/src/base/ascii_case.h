#pragma once

#include <algorithm>
#include <string>

namespace kestrum::impl {

// Schema and plug-in names are ASCII; mapping them by the process locale would make lookups
// depend on the host's language settings (a Turkish locale upper-cases 'i' to a dotted capital).
inline char to_upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool has_lower_ascii(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

inline void to_upper_in_place(std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), to_upper_ascii);
}

inline std::string to_upper_copy(std::string s) {
    to_upper_in_place(s);
    return s;
}

inline std::string to_lower_copy(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), to_lower_ascii);
    return s;
}

// The upper-case form of `name`, copied into `scratch` only when it has a lower-case letter, so that
// hot lookups with names already in upper case allocate nothing.
inline const std::string& upper_key(const std::string& name, std::string& scratch) {
    if (!has_lower_ascii(name)) {
        return name;
    }
    scratch = name;
    to_upper_in_place(scratch);
    return scratch;
}

} // namespace kestrum::impl
