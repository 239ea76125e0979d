/*
 * Pins the behaviour that items inherit: a memoized hash, the default print, and the empty state
 * of a new item. A node subclass supplies a chosen hash and counts the calls, which shows when
 * hash() falls back on calc_hash() and when it answers from hash_.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "kestrum/taxonomy.h"

using namespace kestrum::geom::taxonomy;

namespace {

// A node whose structural hash is given, counting how often it is computed.
class hashed_node : public node {
public:
    explicit hashed_node(std::size_t value) : value_(value) {}
    std::size_t calc_hash() const override {
        ++calls;
        return value_;
    }
    mutable int calls = 0;

private:
    std::size_t value_;
};

} // namespace

TEST(item, the_hash_is_computed_once_and_never_zero) {
    const hashed_node h(0xabc);
    EXPECT_EQ(h.hash(), 0xabcu);
    EXPECT_EQ(h.hash(), 0xabcu);
    EXPECT_EQ(h.calls, 1);
    EXPECT_EQ(h.hash_, 0xabcu);

    // A computed 0 is turned into 1, because 0 in hash_ stands for not yet computed; kept as 0, it
    // would send the second call to calc_hash() again and `calls` would reach 2.
    const hashed_node zero(0);
    EXPECT_EQ(zero.hash(), 1u);
    EXPECT_EQ(zero.hash(), 1u);
    EXPECT_EQ(zero.calls, 1);
}

TEST(item, the_default_print_is_the_kind_name_at_the_indent) {
    std::ostringstream out;
    make<functor_item>(1.0, nullptr, 5, 1)->print(out, 2);
    make<node>()->print(out, 0);
    EXPECT_EQ(out.str(), "  functor_item\nnode\n");
}

TEST(item, a_new_item_has_no_memo_instance_or_orientation) {
    const auto c = make<circle>();
    EXPECT_EQ(c->hash_, 0u);
    EXPECT_TRUE(c->instance.expired());
    EXPECT_FALSE(c->orientation.has_value());
    EXPECT_EQ(c->surface_style, nullptr);
    EXPECT_EQ(c->matrix, nullptr);
}

TEST(item, the_identity_counter_starts_a_cache_line) {
    // Every constructor on every thread writes it, so it has a cache line to itself.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&item::counter_) % 64, 0u);
}

TEST(topology_error, has_the_generic_message) {
    EXPECT_STREQ(topology_error().what(), "Generic topology error");
}
