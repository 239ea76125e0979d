/*
 * Pins the text written for reals and binaries with tables of exact strings, and for reals adds a
 * round trip over random doubles.
 */
#include "instance_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace {

using kestrum::impl::format_binary;
using kestrum::impl::format_double;

// Read back with the C library, independently of the writer's own conversion.
double read_back(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

} // namespace

// In these rows the shorter of the plain and exponent forms wins, counted before a bare point is
// added, and a tie goes to the plain form: 1500000 and 1.5E+06 both take seven characters, so the
// plain one stays, while 15000000 takes eight and becomes 1.5E+07.
TEST(instance_text, reals) {
    struct row {
        double value;
        const char* text;
    };
    const row rows[] = {
        {1.0, "1."},
        {0.5, "0.5"},
        {0.1, "0.1"},
        {0.0, "0."},
        {-0.0, "-0."},
        {-2.5, "-2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.001, "0.001"},
        {0.0001, "1.E-04"},
        {1.0e-7, "1.E-07"},
        {1.25e-6, "1.25E-06"},
        {10000.0, "10000."},
        {100000.0, "1.E+05"},
        {150000.0, "150000."},
        {1500000.0, "1500000."},
        {15000000.0, "1.5E+07"},
        {123456789012.0, "123456789012."},
        {1.0e15, "1.E+15"},
        {9007199254740992.0, "9007199254740992."},
        {1.0e100, "1.E+100"},
        {std::numeric_limits<double>::denorm_min(), "5.E-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157E+308"},
        {-1234.5678, "-1234.5678"},
        {0.012, "0.012"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(format_double(r.value), r.text) << r.text;
    }
}

TEST(instance_text, reals_read_back_bit_for_bit) {
    std::mt19937_64 engine(20240611);
    std::uniform_real_distribution<double> ordinary(-1e6, 1e6);
    for (int i = 0; i < 100000; ++i) {
        // Half arbitrary bit patterns (every exponent, subnormals included), half everyday values.
        double x = i % 2 == 0 ? std::bit_cast<double>(engine()) : ordinary(engine);
        // Random bits with every exponent bit set are an infinity or a NaN, which this round trip
        // does not cover.
        if (!std::isfinite(x)) {
            continue;
        }
        const std::string text = format_double(x);
        // strtod reads `1E+05` as readily as `1.E+05`, so the bit comparison alone would miss a
        // lost point.
        ASSERT_NE(text.find('.'), std::string::npos) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(read_back(text)), std::bit_cast<std::uint64_t>(x)) << text;
    }
}

// The first digit counts the zero bits put in front to fill the leading group of four; hexadecimal
// digits follow. `10000` needs three, giving 0001 0000 and so `310`; the empty value is just `0`.
TEST(instance_text, binaries) {
    struct row {
        const char* bits;
        const char* text;
    };
    const row rows[] = {
        {"", "\"0\""},
        {"1", "\"31\""},
        {"0", "\"30\""},
        {"101", "\"15\""},
        {"1010", "\"0A\""},
        {"10000", "\"310\""},
        {"11110000", "\"0F0\""},
        {"110000000011", "\"0C03\""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(format_binary(boost::dynamic_bitset<>(std::string(r.bits))), r.text) << r.bits;
    }
}
