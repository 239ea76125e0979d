/*
 * Checks the arithmetic of opaque numbers and coordinates through doubles: known values are
 * wrapped, an operation runs, and to_double unwraps the outcome for an exact comparison. One test
 * walks a table of operations that must fail with one and the same text when a number is empty or
 * absent; the others cover results, indices past the end, and lengths of zero or NaN.
 */
#include "kestrum/opaque_number.h"

#include "geometry/conversion/double_number.h"
#include "geometry/conversion/error_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>

namespace kestrum::geom {
namespace {

using test::coordinate;
using test::number;

TEST(opaque_number, every_operation_that_needs_a_number_refuses_an_empty_one) {
    const opaque_number empty;
    const opaque_number two = number(2);
    opaque_coordinate<3> partial = coordinate(1, 2, 3);
    // The gap is in the middle, so an operation that looked only at the first component would miss
    // it; empty_first has its gap at index 0 instead.
    partial.set(1, empty);
    opaque_coordinate<3> empty_first = coordinate(1, 2, 3);
    empty_first.set(0, empty);
    const opaque_coordinate<3> full = coordinate(1, 2, 3);

    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"add, empty left", [&] { empty.add(two); }},
        {"add, empty right", [&] { two.add(empty); }},
        {"subtract", [&] { two.subtract(empty); }},
        {"multiply", [&] { empty.multiply(two); }},
        {"divide", [&] { two.divide(empty); }},
        {"to_double", [&] { partial.to_double(); }},
        {"unary minus", [&] { -partial; }},
        {"norm", [&] { partial.norm(); }},
        {"normalized", [&] { partial.normalized(); }},
        {"normalized_by_max_abs", [&] { partial.normalized_by_max_abs(); }},
        {"scale, empty first component", [&] { empty_first.scale(2); }},
        {"get_double of an empty component", [&] { partial.get_double(1); }},
        {"get_double past the end", [&] { full.get_double(3); }},
        {"coordinate sum", [&] { full + partial; }},
    };
    for (const auto& [name, operation] : cases) {
        EXPECT_EQ(test::error_text(operation), "Empty opaque number") << name;
    }
}

TEST(opaque_number, arithmetic_delegates_and_leaves_operands_alone) {
    const opaque_number a = number(6);
    const opaque_number b = number(3);
    EXPECT_EQ(a.add(b).to_double(), 9);
    EXPECT_EQ(a.subtract(b).to_double(), 3);
    EXPECT_EQ(a.multiply(b).to_double(), 18);
    EXPECT_EQ(a.divide(b).to_double(), 2);
    EXPECT_EQ(a.to_double(), 6);
    EXPECT_EQ(b.to_double(), 3);
}

TEST(opaque_coordinate, indices_past_the_end) {
    opaque_coordinate<3> c = coordinate(1, 2, 3);
    EXPECT_EQ(c.size(), 3u);
    // Reading past the end yields an empty number, whereas get_double(3) in the first test fails.
    // Writing past the end is dropped and does not grow the coordinate, so the 9 appears nowhere.
    EXPECT_TRUE(c.get(3).empty());
    c.set(5, number(9));
    EXPECT_EQ(c.to_double(), (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(opaque_coordinate<4>().get(0).empty());
    EXPECT_EQ(opaque_coordinate<4>().size(), 4u);
}

TEST(opaque_coordinate, vector_operations) {
    EXPECT_EQ(coordinate(3, 4, 0).norm(), 5);
    // The divisor is the largest magnitude, 4 from -4, not the largest signed value: 2/4, -4/4 and
    // 1/4, so signs survive.
    EXPECT_EQ(coordinate(2, -4, 1).normalized_by_max_abs().to_double(), (std::vector<double>{0.5, -1, 0.25}));
    // A zero length must skip the division, since 0/0 would turn the components into NaN.
    EXPECT_EQ(coordinate(0, 0, 0).normalized().to_double(), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(coordinate(0, 0, 0).normalized_by_max_abs().to_double(), (std::vector<double>{0, 0, 0}));
    // The comparison is exact: 3/5 rounds to the same double as 0.6, while 3 times a rounded 1/5
    // gives 0.6000000000000001 and would fail.
    EXPECT_EQ(coordinate(3, 4, 0).normalized().to_double(), (std::vector<double>{0.6, 0.8, 0}));
    EXPECT_EQ((-coordinate(1, -2, 3)).to_double(), (std::vector<double>{-1, 2, -3}));
    EXPECT_EQ((coordinate(1, 2, 3) + coordinate(1, 1, 1)).to_double(), (std::vector<double>{2, 3, 4}));
    EXPECT_EQ((coordinate(1, 2, 3) - coordinate(1, 1, 1)).to_double(), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ((coordinate(1, 2, 3) * number(2)).to_double(), (std::vector<double>{2, 4, 6}));
    EXPECT_EQ((coordinate(2, 4, 6) / number(2)).to_double(), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(coordinate(1, 2, 3).scale(3).to_double(), (std::vector<double>{3, 6, 9}));
    EXPECT_EQ(coordinate(1, 2, 3).dot(coordinate(4, 5, 6)).to_double(), 32);
    EXPECT_EQ(opaque_coordinate<3>::as_number(number(7)).to_double(), 7);
}

TEST(opaque_coordinate, a_nan_length_divides) {
    const double nan = std::nan("");
    // Only a zero length may skip the division. For (1, NaN, 0) the maximum itself has to become
    // NaN: a search that passed over NaN would find 1 and leave the other two components as plain
    // numbers.
    for (const auto& result : {coordinate(nan, 1, 0).normalized(), coordinate(1, nan, 0).normalized_by_max_abs()}) {
        for (double v : result.to_double()) {
            EXPECT_TRUE(std::isnan(v));
        }
    }
}

} // namespace
} // namespace kestrum::geom
