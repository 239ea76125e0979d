/*
 * Checks the text form of database keys in both directions. Inverse keys are written from three
 * integers and parsed back to the same three, and malformed texts must fail with a particular
 * exception. The last test relies on byte order: the keys of one instance must sort into a range
 * that no neighbour's key enters.
 */
#include "kestrum/rocksdb_key.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace kestrum {
namespace {

using triple = std::tuple<int, int, int>;

TEST(rocksdb_key, key_from_string_reads_three_hexadecimal_pieces) {
    EXPECT_EQ(key_from_string("1|2|3|"), triple(1, 2, 3));
    EXPECT_EQ(key_from_string("a|b|c"), triple(10, 11, 12));
    // Sixteen f digits fill 64 bits and become -1 when narrowed to int, so negative parts survive.
    EXPECT_EQ(key_from_string("ffffffffffffffff|0000000000000000|0000000000000001"), triple(-1, 0, 1));
    for (const std::string text : {"1|2", "", "1|2|3|4", "|"}) {
        SCOPED_TRACE(text);
        try {
            key_from_string(text);
            FAIL() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid tuple format");
        }
    }
    // Here the number of pieces is right but a piece is bad: empty, not hexadecimal, or 2^64, one
    // more than 64 bits hold.
    EXPECT_THROW(key_from_string("1||3"), std::invalid_argument);
    EXPECT_THROW(key_from_string("1|x|3"), std::invalid_argument);
    EXPECT_THROW(key_from_string("1|10000000000000000|3"), std::out_of_range);
}

TEST(rocksdb_key, inverse_key_bodies_round_trip) {
    const std::vector<triple> keys = {{0, 0, 0},       {5, 300, 2},         {-1, 0, 1},       {INT_MIN, -1, 0},
                                      {INT_MAX, 7, -5}, {42, INT_MIN, INT_MAX}, {-7, -8, -9}};
    for (const triple& key : keys) {
        const std::string text = tuple_to_string_impl(key);
        SCOPED_TRACE(text);
        // Three pieces of 16 digits and two separators make 50, whatever the sign or size of the
        // numbers.
        EXPECT_EQ(text.size(), 50u);
        EXPECT_EQ(key_from_string(text), key);
        EXPECT_EQ(rocksdb_key::inverse(static_cast<unsigned>(std::get<0>(key)), std::get<1>(key), std::get<2>(key)),
                  "v|" + text);
    }
}

// Every record of an instance lies between its prefix and the prefix with "|" raised to "}".
TEST(rocksdb_key, the_records_of_one_instance_form_one_key_range) {
    const std::string begin = rocksdb_key::instance(true, 42);
    std::string end = begin;
    end.back() = '}';
    for (const std::string& key : {begin + "_", rocksdb_key::attribute(true, 42, 0), rocksdb_key::attribute(true, 42, ~0ull)}) {
        EXPECT_TRUE(begin <= key && key < end) << key;
    }
    // The nearest keys on both sides, and the same number under the typed-value prefix, must fall
    // outside.
    for (const std::string& key : {rocksdb_key::instance(true, 43) + "_", rocksdb_key::attribute(true, 41, ~0ull),
                                   rocksdb_key::attribute(false, 42, 0)}) {
        EXPECT_FALSE(begin <= key && key < end) << key;
    }
}

} // namespace
} // namespace kestrum
