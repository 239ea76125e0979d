#include "kestrum/global_id.h"

#include "kestrum/exception.h"
#include "kestrum/library_call.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <stdexcept>

namespace {

constexpr char alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";

// Digit value per byte, -1 for bytes outside the alphabet (NUL included).
constexpr std::array<signed char, 256> digit_values = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i) {
        values[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
    return values;
}();

// One engine for the process, seeded once from the operating system, so that two processes never
// hand out the same sequence (an engine left with its default seed would). Drawing advances shared
// state, so draws from several threads are serialised.
struct random_source {
    random_source() : engine(seeded()), generate(engine) {}

    // The source is read once, whole, whichever call comes first.
    static std::mt19937 seeded() {
        const kestrum::impl::held_cancellation held;
        std::random_device os("/dev/urandom");
        std::array<std::uint32_t, std::mt19937::state_size> words;
        std::generate(words.begin(), words.end(), std::ref(os));
        std::seed_seq seed(words.begin(), words.end());
        return std::mt19937(seed);
    }

    std::mutex mutex;
    std::mt19937 engine;
    boost::uuids::basic_random_generator<std::mt19937> generate;
};

random_source& source() {
    static random_source instance;
    return instance;
}

} // namespace

std::string base64(unsigned value, int digits) {
    std::string text;
    while (value != 0) {
        text.insert(text.begin(), alphabet[value % 64]);
        value /= 64;
    }
    if (static_cast<int>(text.size()) < digits) {
        text.insert(0, static_cast<std::size_t>(digits) - text.size(), '0');
    }
    return text;
}

std::uint32_t from_base64(const std::string& text) {
    std::uint32_t value = 0;
    for (char c : text) {
        const int digit = digit_values[static_cast<unsigned char>(c)];
        if (digit < 0) {
            throw kestrum::exception("Failed to decode GlobalId");
        }
        value = value * 64 + static_cast<std::uint32_t>(digit);
    }
    return value;
}

std::string compress(unsigned char* bytes) {
    std::string text = base64(bytes[0], 2);
    for (int i = 1; i < 16; i += 3) {
        text += base64((unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2], 4);
    }
    return text;
}

void expand(const std::string& text, std::vector<unsigned char>& out) {
    // The last group may be cut or empty, but a text that ends before it cannot be decoded; the
    // failure stays an out-of-range error while saying what failed rather than how.
    if (text.size() < 18) {
        throw std::out_of_range("Failed to decode GlobalId");
    }
    // Decoded completely before anything is appended, so a failure leaves `out` as it was.
    std::array<unsigned char, 16> bytes;
    bytes[0] = static_cast<unsigned char>(from_base64(text.substr(0, 2)));
    std::size_t b = 1;
    for (std::size_t offset = 2; offset < 22; offset += 4) {
        const std::uint32_t v = from_base64(text.substr(offset, 4));
        bytes[b++] = static_cast<unsigned char>(v >> 16);
        bytes[b++] = static_cast<unsigned char>(v >> 8);
        bytes[b++] = static_cast<unsigned char>(v);
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
}

namespace kestrum {

global_id::global_id(logger&) {
    {
        random_source& s = source();
        std::lock_guard<std::mutex> lock(s.mutex);
        uuid_ = s.generate();
    }
    compressed_ = compress(uuid_.data);
    formatted_ = boost::uuids::to_string(uuid_);
}

global_id::global_id(const std::string& text, logger&) : compressed_(text) {
    std::vector<unsigned char> bytes;
    bytes.reserve(16);
    expand(text, bytes);
    std::copy(bytes.begin(), bytes.end(), uuid_.begin());
    formatted_ = boost::uuids::to_string(uuid_);
}

} // namespace kestrum
