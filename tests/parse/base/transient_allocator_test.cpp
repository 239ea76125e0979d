#include "base/transient_allocator.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace {

TEST(transient_allocator, lists_keep_their_elements_across_small_and_mapped_room) {
    // Growing one element at a time passes from the general allocator to mappings of their own,
    // and back when the list is shrunk.
    kestrum::impl::transient_vector<std::uint64_t> list;
    for (std::uint64_t i = 0; i < 100'000; ++i) {
        list.push_back(i * 3);
    }
    list.resize(1000);
    list.shrink_to_fit();
    for (std::uint64_t i = 0; i < list.size(); ++i) {
        ASSERT_EQ(list[i], i * 3);
    }
    kestrum::impl::transient_vector<std::uint64_t> reserved;
    reserved.reserve(1'000'000);
    reserved.assign(list.begin(), list.end());
    EXPECT_EQ(reserved, list);
}

} // namespace
