#pragma once

#include <algorithm>
#include <string>

namespace kestrum::impl {

// Schema and plug-in names are ASCII; mapping them by the process locale would make lookups
// depend on the host's language settings (a Turkish locale upper-cases 'i' to a dotted capital).
inline char to_upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char to_lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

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

// Names compared and ordered as their upper-case forms would be, without making those forms: hot
// lookups allocate nothing, and keep no scratch string per thread.
inline bool upper_equal(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return to_upper_ascii(x) == to_upper_ascii(y); });
}

// Orders as std::string orders the upper-case forms: by unsigned characters.
inline bool upper_less(const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return static_cast<unsigned char>(to_upper_ascii(x)) < static_cast<unsigned char>(to_upper_ascii(y));
    });
}

} // namespace kestrum::impl
