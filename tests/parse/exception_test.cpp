/*
 * Checks the exact texts that exceptions carry, also when read through a reference to the base
 * class, and the shape of the version string.
 */
#include "kestrum/exception.h"
#include "kestrum/version.h"

#include <gtest/gtest.h>

#include <regex>

TEST(exception, keeps_its_message) {
    kestrum::exception e("No schema loaded");
    EXPECT_STREQ(e.what(), "No schema loaded");
    kestrum::attribute_out_of_range_exception range("out");
    const kestrum::exception& base = range;
    EXPECT_STREQ(base.what(), "out");
}

TEST(exception, invalid_token_messages) {
    EXPECT_STREQ(kestrum::invalid_token_exception(12, 'x').what(), "Unexpected 'x' at offset 12");
    EXPECT_STREQ(kestrum::invalid_token_exception(0, "#12a", "instance name").what(),
                 "token #12a at offset 0 invalid instance name");
    // The offset here is 2^64 - 1, the largest 64-bit unsigned value; passing it through a signed
    // or narrower type would change the printed number.
    EXPECT_STREQ(kestrum::invalid_token_exception(18446744073709551615ull, ';').what(),
                 "Unexpected ';' at offset 18446744073709551615");
}

TEST(version, is_version_number_plus_revision) {
    EXPECT_TRUE(std::regex_match(KESTRUM_VERSION, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+\+[0-9a-z]+)")))
        << KESTRUM_VERSION;
}
