/*
 * Turns store values into bytes and back: strings pass unchanged, while numbers are written
 * little-endian, so the bytes do not depend on the machine.
 */
#include "kestrum/rocksdb_views.h"

#include "base/invalid_data.h"
#include "store/little_endian.h"

namespace kestrum {

template <>
std::string DefaultCodec::encode<std::string>(const std::string& value) {
    return value;
}

template <>
std::string DefaultCodec::encode<std::uint64_t>(const std::uint64_t& value) {
    std::string bytes;
    impl::append_little_endian(bytes, value);
    return bytes;
}

// No count is written: {1, 258} becomes the eight bytes 01 00 00 00 02 01 00 00.
template <>
std::string DefaultCodec::encode<std::vector<std::uint32_t>>(const std::vector<std::uint32_t>& value) {
    std::string bytes;
    bytes.reserve(value.size() * sizeof(std::uint32_t));
    for (const std::uint32_t id : value) {
        impl::append_little_endian(bytes, id);
    }
    return bytes;
}

template <>
std::string DefaultCodec::decode<std::string>(std::string_view bytes) {
    return std::string(bytes);
}

template <>
std::uint64_t DefaultCodec::decode<std::uint64_t>(std::string_view bytes) {
    // With fewer than eight bytes the read below would run past the end of the view.
    if (bytes.size() != sizeof(std::uint64_t)) {
        impl::throw_invalid_data(impl::reported_as::runtime_error);
    }
    return impl::read_little_endian<std::uint64_t>(bytes.data());
}

template <>
std::vector<std::uint32_t> DefaultCodec::decode<std::vector<std::uint32_t>>(std::string_view bytes) {
    // The length alone gives the count: 12 bytes make three ids, and empty input an empty list.
    // Rounding down keeps each read inside the view.
    std::vector<std::uint32_t> ids(bytes.size() / sizeof(std::uint32_t));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ids[i] = impl::read_little_endian<std::uint32_t>(bytes.data() + i * sizeof(std::uint32_t));
    }
    return ids;
}

} // namespace kestrum
