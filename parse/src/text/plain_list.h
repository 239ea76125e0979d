#pragma once

// Lists of plain numbers and instance names (coordinates, index triples, lists of parts), which make
// up most of a model's text, read straight from the bytes in view of a reader instead of token by
// token. Only what reads exactly as the tokens would is taken; anything else is left to the
// tokens.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/spf_lexer_impl.h"

namespace kestrum::impl {

// Powers of ten that a double holds exactly.
inline constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

struct plain_number {
    bool is_real;
    long long integer;
    double real;
};

// Reads a number written plainly from `at`: one optional "+", an optional "-", digits with an
// optional fraction, an optional exponent. It reads exactly the numbers whose value can be had
// without the general conversions, which cost several times more and are met once per
// coordinate: a whole number of up to 18 digits, or a real whose digits make an integer up to 2^53
// scaled by at most 10^22. The integer and the power are then exact doubles, so one
// multiplication or division rounds as the general conversion does. Returns the first byte after
// the number, or null for anything the general path must decide.
inline const char* scan_plain_number(const char* at, const char* end, plain_number& out) {
    if (at != end && *at == '+') {
        ++at;
    }
    const bool negative = at != end && *at == '-';
    at += negative ? 1 : 0;
    std::uint64_t digits = 0;
    int digit_count = 0;
    int scale = 0;
    for (; at != end && static_cast<unsigned char>(*at - '0') < 10; ++at) {
        digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
        ++digit_count;
    }
    bool real = false;
    if (at != end && *at == '.') {
        real = true;
        for (++at; at != end && static_cast<unsigned char>(*at - '0') < 10; ++at) {
            digits = digits * 10 + static_cast<std::uint64_t>(*at - '0');
            ++digit_count;
            --scale;
        }
    }
    if (digit_count == 0 || digit_count > 18) {
        return nullptr;
    }
    if (at != end && (*at == 'E' || *at == 'e')) {
        real = true;
        ++at;
        const bool negative_exponent = at != end && *at == '-';
        if (at != end && (*at == '-' || *at == '+')) {
            ++at;
        }
        const char* const exponent_start = at;
        int exponent = 0;
        for (; at != end && static_cast<unsigned char>(*at - '0') < 10 && at - exponent_start < 4; ++at) {
            exponent = exponent * 10 + (*at - '0');
        }
        if (at == exponent_start) {
            return nullptr;
        }
        scale += negative_exponent ? -exponent : exponent;
    }
    out.is_real = real;
    if (!real) {
        const auto value = static_cast<long long>(digits);
        out.integer = negative ? -value : value;
        return at;
    }
    if (digits > (std::uint64_t{1} << 53) || scale < -22 || scale > 22) {
        return nullptr;
    }
    double value = static_cast<double>(digits);
    value = scale < 0 ? value / exact_powers_of_ten[-scale] : value * exact_powers_of_ten[scale];
    out.real = negative ? -value : value;
    return at;
}

// One element of a plain list: an integer, a real, or an instance name with the position of its
// "#". Left uninitialised until read, as room for many is set aside per list.
struct plain_list_item {
    enum : std::uint8_t { integer, real, name } kind;
    int reference;
    std::size_t position;
    union {
        long long integer_value;
        double real_value;
    };
};

// The elements of a list of plain numbers and instance names that starts just after its "(", read
// straight from the bytes in view: "1, #2 ,-3.5)" gives 1, #2 at position 3 and -3.5, and the
// length up to and including the ")". Zero when the list holds anything else (another kind of
// token, a comment, a number that takes the general conversion, a name of more than nine digits,
// more elements than there is room for) or does not end in view; the tokens then decide.
template <std::size_t N>
std::size_t plain_list(std::string_view run, std::array<plain_list_item, N>& items, std::size_t& count) {
    const auto is_number_byte = [](char c) {
        return static_cast<unsigned char>(c - '0') < 10 || c == '.' || c == '-' || c == '+' || c == 'E' || c == 'e';
    };
    count = 0;
    std::size_t i = 0;
    const auto skip_separators = [&] {
        while (i < run.size() && is_separator(run[i])) {
            ++i;
        }
    };
    skip_separators();
    if (i < run.size() && run[i] == ')') {
        return i + 1;
    }
    while (count < N) {
        plain_list_item& item = items[count];
        if (i < run.size() && run[i] == '#') {
            item.kind = plain_list_item::name;
            item.position = i;
            const std::size_t digits = ++i;
            int name = 0;
            while (i < run.size() && i - digits < 9 && static_cast<unsigned char>(run[i] - '0') < 10) {
                name = name * 10 + (run[i] - '0');
                ++i;
            }
            if (i == digits || (i < run.size() && static_cast<unsigned char>(run[i] - '0') < 10)) {
                return 0;
            }
            item.reference = name;
        } else {
            // A "." would open an enumeration token, not a number. The number must take up the
            // whole run of bytes that a number token would.
            if (i == run.size() || run[i] == '.') {
                return 0;
            }
            plain_number number;
            const char* const stop = scan_plain_number(run.data() + i, run.data() + run.size(), number);
            if (stop == nullptr || (stop != run.data() + run.size() && is_number_byte(*stop))) {
                return 0;
            }
            i = static_cast<std::size_t>(stop - run.data());
            if (number.is_real) {
                item.kind = plain_list_item::real;
                item.real_value = number.real;
            } else {
                item.kind = plain_list_item::integer;
                item.integer_value = number.integer;
            }
        }
        ++count;
        skip_separators();
        if (i == run.size()) {
            return 0;
        }
        if (run[i] == ')') {
            return i + 1;
        }
        if (run[i] != ',') {
            return 0;
        }
        ++i;
        skip_separators();
    }
    return 0;
}

} // namespace kestrum::impl
