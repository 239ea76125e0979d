/*
 * Checks the text that kestrum's exceptions carry: a plain message that survives access through a
 * base reference, and token errors composed from an offset and a character or token.
 */
#include "kestrum/exception.h"

#include <gtest/gtest.h>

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
    // The largest 64-bit offset must print unsigned and in full.
    EXPECT_STREQ(kestrum::invalid_token_exception(18446744073709551615ull, ';').what(),
                 "Unexpected ';' at offset 18446744073709551615");
}
