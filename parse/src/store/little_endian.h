#pragma once

// Fixed-width numbers in the store's values are little-endian. Bytes are copied with memcpy, never
// through a cast pointer, so a value at any offset of a record is read without alignment rules.

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace kestrum::impl {

static_assert(std::endian::native == std::endian::little, "the store's numbers are copied as they lie in memory");

template <typename T>
void append_little_endian(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

// The caller has checked that sizeof(T) bytes lie at `at`.
template <typename T>
T read_little_endian(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof(T));
    return value;
}

} // namespace kestrum::impl
