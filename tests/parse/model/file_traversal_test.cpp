#include "kestrum/traversal.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parse/model_fixture.h"

namespace {

using editing_test::ids;
using editing_test::model;

// Relationships used as plain graph nodes: attribute 4 holds one reference, attribute 5 a list.
void link(express::base from, const std::vector<express::base>& to) {
    from.set_attribute_value(4, to.front());
    from.set_attribute_value(5, std::vector<express::base>(to.begin() + 1, to.end()));
}

TEST(file_traversal, orders_levels_and_limits) {
    model m("");
    const auto* rel = m.type("IfcRelAggregates");
    for (int id : {1, 2, 3, 4, 10, 11, 12, 13, 14}) {
        m->create(rel, id);
    }
    // 1 -> (2, 3), 2 -> 4, 3 -> 4, 4 -> 1: a cycle and a shared instance.
    link(m[1], {m[2], m[3]});
    link(m[2], {m[4]});
    link(m[3], {m[4], m[4]});
    link(m[4], {m[1]});
    // 10 -> (11, 13), 11 -> 12 -> 13 -> 14: 13 is first met at depth 3 on the long path.
    link(m[10], {m[11], m[13]});
    link(m[11], {m[12]});
    link(m[12], {m[13]});
    link(m[13], {m[14]});

    struct row {
        int start;
        bool by_level;
        int max_level;
        std::vector<std::uint32_t> expected;
    };
    const row rows[] = {
        {1, false, 0, {1, 2, 4, 3}},  {1, false, -5, {1, 2, 4, 3}}, {1, true, 0, {1, 2, 3, 4}},
        {1, false, 1, {1, 2, 3}},     {1, true, 1, {1, 2, 3}},      {4, false, 0, {4, 1, 2, 3}},
        {10, false, 0, {10, 11, 12, 13, 14}},
        // At the limit an instance is listed but not followed, even when a shorter path reaches it later.
        {10, false, 3, {10, 11, 12, 13}}, {10, true, 3, {10, 11, 12, 13}},
    };
    for (const row& r : rows) {
        const auto found = r.by_level ? kestrum::file::traverse_breadth_first(m[r.start], r.max_level)
                                      : kestrum::file::traverse(m[r.start], r.max_level);
        EXPECT_EQ(ids(found), r.expected) << r.start << (r.by_level ? " by level, limit " : ", limit ") << r.max_level;
    }
}

TEST(file_traversal, lists_typed_values_and_follows_only_explicit_attributes) {
    model m("#1=IFCPROPERTYSINGLEVALUE('Width',$,IFCLENGTHMEASURE(5.),#2);\n"
            "#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
            "#3=IFCPROPERTYSET('2Yp1oG0WH0vQv9U$GRwexv',$,'Pset',$,(#1));\n");
    const std::vector<express::base> found = kestrum::traverse(m[1]);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].id(), 1u);
    EXPECT_EQ(found[1].declaration()->name(), "IfcLengthMeasure");
    EXPECT_EQ(found[1].id(), 0u);
    EXPECT_EQ(found[2].id(), 2u);
    // #3 refers to #1, but only through #1's inverse attribute.
    EXPECT_EQ(ids(kestrum::traverse(m[3])), (std::vector<std::uint32_t>{3, 1, 0, 2}));
}

// A walk that descended on the call stack once per reference would overflow it long before the
// end of this chain.
TEST(file_traversal, a_chain_of_a_million_references_needs_no_call_stack) {
    model m("");
    const auto* placement = m.type("IfcLocalPlacement");
    constexpr int length = 1000000;
    const express::base first = m->create(placement);
    express::base previous = first;
    for (int i = 1; i < length; ++i) {
        express::base next = m->create(placement);
        previous.set_attribute_value(0, next);
        previous = next;
    }
    const std::vector<express::base> depth_first = kestrum::traverse(first);
    ASSERT_EQ(depth_first.size(), static_cast<std::size_t>(length));
    EXPECT_EQ(depth_first.back().id(), static_cast<std::uint32_t>(length));
    EXPECT_EQ(kestrum::traverse(first, 10).size(), 11u);
}

} // namespace
