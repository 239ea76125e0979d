// Containers nested a hundred thousand levels deep, as chains of mapped items make them: hashing,
// comparison and destruction keep their stack depth whatever the depth of the items.

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "kestrum/taxonomy.h"
#include "support/small_stack.h"
#include "support/taxonomy_items.h"

using namespace kestrum::geom::taxonomy;
using kestrum::test::holding;
using kestrum::test::make_circle;
using kestrum::test::moved;
using kestrum::test::on_small_stack;

namespace {

constexpr int deep = 100000;

// A chain of containers of the group kinds, in turn, around a face over a circle: the outermost
// first in the returned list, the face last.
std::vector<std::shared_ptr<geom_item>> chain(int depth) {
    auto l = holding<loop>(make<edge>());
    l->exterior = true;
    std::vector<std::shared_ptr<geom_item>> levels{holding<face>(l)};
    for (int level = 0; level < depth; ++level) {
        std::shared_ptr<geom_item> inner = levels.back();
        switch (level % 3) {
        case 0: levels.push_back(holding<collection>(inner)); break;
        case 1: levels.push_back(holding<boolean_result>(inner)); break;
        default: levels.push_back(holding<loft>(inner, make_circle(1.0))); break;
        }
        levels.back()->matrix = moved(level, 0, 0);
    }
    return {levels.rbegin(), levels.rend()};
}

TEST(deep_nesting, hashing_the_outermost_first_gives_the_hashes_of_hashing_from_the_inside_out) {
    const auto top_down = chain(12);
    const auto bottom_up = chain(12);
    for (auto level = bottom_up.rbegin(); level != bottom_up.rend(); ++level) {
        (*level)->hash();
    }
    top_down.front()->hash();
    for (std::size_t i = 0; i < top_down.size(); ++i) {
        EXPECT_EQ(top_down[i]->hash_, bottom_up[i]->hash_) << "level " << i;
    }
}

TEST(deep_nesting, a_hundred_thousand_levels_hash_and_go_away_on_a_small_stack) {
    std::shared_ptr<geom_item> outermost;
    std::shared_ptr<geom_item> shared_inner;
    std::size_t h = 0;
    {
        auto levels = chain(deep);
        outermost = levels.front();
        // Held from outside as well, this one outlives the containers around it.
        shared_inner = levels[deep / 2];
    }
    on_small_stack([&] {
        h = outermost->hash();
        outermost.reset();
    });
    EXPECT_NE(h, 0u);
    EXPECT_NE(shared_inner->hash_, 0u);
    EXPECT_EQ(shared_inner.use_count(), 1);
    on_small_stack([&] { shared_inner.reset(); });
}

TEST(deep_nesting, a_hundred_thousand_levels_compare_on_a_small_stack) {
    auto a = chain(deep);
    auto b = chain(deep);
    bool equal = false;
    bool less_before = true;
    bool a_first = false;
    bool b_first = true;
    on_small_stack([&] {
        equal = equal_functor()(a.front(), b.front());
        less_before = less(a.front(), b.front());
        // The innermost face moved: the first difference lies at the very bottom.
        b.back()->matrix = moved(1, 0, 0);
        a_first = less(a.front(), b.front());
        b_first = less(b.front(), a.front());
        a.clear();
        b.clear();
    });
    EXPECT_TRUE(equal);
    EXPECT_FALSE(less_before);
    EXPECT_TRUE(a_first);
    EXPECT_FALSE(b_first);
}

} // namespace
