#include "text/plain_list.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace kestrum::impl {
namespace {

// The elements read from a list text that follows its "(", e.g. "3 i7 r2.5 #4@6", or "tokens"
// when the list is left to the tokens.
std::string plain_list_read(const std::string& text) {
    std::array<plain_list_item, 4> items;
    std::size_t count = 0;
    const std::size_t length = plain_list(text, items, count);
    if (length == 0) {
        return "tokens";
    }
    std::string out = std::to_string(length);
    for (std::size_t i = 0; i < count; ++i) {
        const plain_list_item& item = items[i];
        if (item.kind == plain_list_item::name) {
            out += " #" + std::to_string(item.reference) + "@" + std::to_string(item.position);
        } else if (item.kind == plain_list_item::integer) {
            out += " i" + std::to_string(item.integer_value);
        } else {
            out += " r" + std::to_string(item.real_value);
        }
    }
    return out;
}

TEST(plain_list, reads_numbers_and_names_or_leaves_the_list_to_the_tokens) {
    const std::pair<std::string, std::string> cases[] = {
        {"1, #2 ,-3.5),", "12 i1 #2@3 r-3.500000"},
        {" )", "2"},
        {"+7,1E3,0.)", "10 i7 r1000.000000 r0.000000"},
        {"\t#12\r\n)", "7 #12@1"},
        // Whatever the tokens would read otherwise.
        {"1 2)", "tokens"},            // one word of two digit runs
        {".5)", "tokens"},             // an enumeration
        {"1.2.3)", "tokens"},          // a malformed word
        {"12345678901234567890)", "tokens"},  // beyond the plain reading
        {"1E400)", "tokens"},
        {"#1a)", "tokens"},
        {"#1234567890)", "tokens"},    // a name of more than nine digits
        {"#-1)", "tokens"},
        {"$,1)", "tokens"},
        {"(1))", "tokens"},
        {"1/**/)", "tokens"},
        {"1;", "tokens"},
        {"1,2", "tokens"},             // the list does not end in view
        {"1,2,3,4,5)", "tokens"},      // more elements than there is room for
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(plain_list_read(text), expected) << text;
    }
}

} // namespace
} // namespace kestrum::impl
