#pragma once

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrum {
class logger;
}

// The 64-character digit alphabet of compressed GlobalIds, written most significant digit first.

// `value` in the alphabet, left-padded with '0' to exactly `digits` characters; the caller keeps
// `value` below 64 to the power of `digits`.
std::string base64(unsigned value, int digits);

// The value of a digit string, accumulated modulo 2^32; "" is 0. Throws kestrum::exception
// "Failed to decode GlobalId" for a character outside the alphabet.
std::uint32_t from_base64(const std::string& text);

// The 22-character text of the 16 bytes at `bytes`.
std::string compress(unsigned char* bytes);

// Appends the 16 bytes written by `text` to `out`. Decoding is lenient: characters after the 22nd
// are ignored and a group cut short by the end of the text is read from the digits present, but a
// text shorter than 18 characters throws std::out_of_range. Nothing is appended when it throws.
void expand(const std::string& text, std::vector<unsigned char>& out);

namespace kestrum {

// One GlobalId in its three forms: the compressed text, the hyphenated lower-case UUID text and
// the 16 UUID bytes. Immutable.
class global_id {
public:
    // A new random version-4 identifier; may be called from several threads at once.
    explicit global_id(logger& log);
    // The identifier written as `text`, which is kept unchanged as the compressed form.
    global_id(const std::string& text, logger& log);

    operator const std::string&() const { return compressed_; }
    operator const boost::uuids::uuid&() const { return uuid_; }
    const std::string& formatted() const { return formatted_; }

private:
    std::string compressed_;
    std::string formatted_;
    boost::uuids::uuid uuid_;
};

} // namespace kestrum
