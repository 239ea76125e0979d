// The weld map's node allocator is a public type, so it keeps the contract of any allocator: other
// containers than the weld map use it here, under the sanitizers of the test build.

#include "kestrum/weld_node_allocator.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <limits>
#include <list>
#include <map>
#include <new>
#include <numeric>
#include <stdexcept>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace kestrum::geom {
namespace {

template <class T>
using pooled = impl::weld_node_allocator<T>;

TEST(weld_node_allocator, an_empty_request_first_is_served_and_given_back) {
    pooled<int> a;
    int* nothing = a.allocate(0);
    int* one = a.allocate(1);
    *one = 7;
    a.deallocate(nothing, 0);
    EXPECT_EQ(*one, 7);
    a.deallocate(one, 1);
}

TEST(weld_node_allocator, copies_made_before_the_first_node_free_the_nodes_of_the_original) {
    pooled<int> original;
    pooled<int> copy = original;
    pooled<int> moved_from = original;
    const pooled<int> moved = std::move(moved_from);
    pooled<int> rebound_back{pooled<double>(original)};
    EXPECT_TRUE(copy == original && moved == original && moved_from == original && rebound_back == original);
    // Splicing between lists needs equal allocators; the nodes are then freed by the other list.
    std::list<int, pooled<int>> filled(original);
    std::list<int, pooled<int>> taker(copy);
    for (int i = 0; i < 100; ++i) {
        filled.push_back(i);
    }
    taker.splice(taker.end(), filled);
    filled.clear();
    taker.remove_if([](int i) { return i % 3 == 0; });
    EXPECT_EQ(taker.size(), 66u);
    std::list<int, pooled<int>> after_move(moved);
    after_move.splice(after_move.end(), taker);
    int* block = original.allocate(5);
    rebound_back.deallocate(block, 5);
    int* node = moved_from.allocate(1);
    copy.deallocate(node, 1);
}

TEST(weld_node_allocator, nodes_of_a_size_the_link_does_not_divide_are_padded) {
    // Three ints take twelve bytes, no multiple of a link's alignment: nodes placed one after the
    // other without padding would put the free list's links at misaligned addresses.
    using triple = std::array<int, 3>;
    pooled<triple> triples;
    for (int round = 0; round < 2; ++round) {
        std::vector<triple*> nodes;
        for (int i = 0; i < 40; ++i) {
            nodes.push_back(triples.allocate(1));
            *nodes.back() = {i, round, 0};
        }
        for (std::size_t i = 0; i < nodes.size(); i += 2) {
            triples.deallocate(nodes[i], 1);
        }
        EXPECT_EQ(*nodes[39], (triple{39, round, 0}));
        for (std::size_t i = 1; i < nodes.size(); i += 2) {
            triples.deallocate(nodes[i], 1);
        }
    }
    std::list<triple, pooled<triple>> list(triples);
    for (int i = 0; i < 200; ++i) {
        list.push_back({i, i + 1, i + 2});
    }
    list.remove_if([](const triple& a) { return a[0] % 2 == 1; });
    EXPECT_EQ(list.size(), 100u);
    EXPECT_EQ(list.back(), (triple{198, 199, 200}));
    std::map<char, char, std::less<>, pooled<std::pair<const char, char>>> small;
    for (char c = 'a'; c <= 'z'; ++c) {
        small.emplace(c, c);
    }
    small.erase('q');
    EXPECT_EQ(small.size(), 25u);
}

TEST(weld_node_allocator, arrays_of_any_size_and_copied_containers_keep_their_contents) {
    std::vector<long, pooled<long>> numbers;
    for (long i = 0; i < 1000; ++i) {
        numbers.push_back(i);
    }
    const std::vector<long, pooled<long>> copy = numbers;
    EXPECT_FALSE(copy.get_allocator() == numbers.get_allocator());
    numbers.clear();
    numbers.shrink_to_fit();
    EXPECT_EQ(std::accumulate(copy.begin(), copy.end(), 0L), 999L * 1000 / 2);
}

// The type of the exception a request throws; void's when it was served (and given back).
template <class Allocator>
std::type_index thrown_by(Allocator allocator, std::size_t n) {
    try {
        allocator.deallocate(allocator.allocate(n), n);
    } catch (const std::exception& e) {
        return typeid(e);
    }
    return typeid(void);
}

// What a request of n elements of T throws from std::allocator, and from the pool as its first
// request and after the pool has served a node of one element.
struct request_outcomes {
    std::type_index standard;
    std::type_index first;
    std::type_index after_a_node;
};

template <class T>
request_outcomes outcomes_of(std::size_t n) {
    pooled<T> used;
    used.deallocate(used.allocate(1), 1);
    return {thrown_by(std::allocator<T>(), n), thrown_by(pooled<T>(), n), thrown_by(used, n)};
}

TEST(weld_node_allocator, a_request_too_large_for_any_object_throws_as_std_allocator_does) {
    constexpr std::size_t most = std::numeric_limits<std::size_t>::max();
    constexpr auto largest_object = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    using triple = std::array<char, 3>;
    const struct {
        const char* name;
        request_outcomes (*outcomes)(std::size_t);
        std::size_t n;
    } cases[] = {
        {"ints whose bytes overflow", outcomes_of<int>, most / sizeof(int) + 1},
        {"triples whose bytes overflow", outcomes_of<triple>, most / 3 + 1},
        {"triples of every byte there is", outcomes_of<triple>, most / 3},
        {"every byte there is", outcomes_of<char>, most},
        {"one int beyond the largest object", outcomes_of<int>, largest_object / sizeof(int) + 1},
        {"one byte beyond the largest object", outcomes_of<char>, largest_object + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const request_outcomes outcomes = c.outcomes(c.n);
        EXPECT_TRUE(outcomes.standard == typeid(std::bad_alloc) ||
                    outcomes.standard == typeid(std::bad_array_new_length));
        EXPECT_TRUE(outcomes.first == outcomes.standard) << outcomes.first.name();
        EXPECT_TRUE(outcomes.after_a_node == outcomes.standard) << outcomes.after_a_node.name();
    }
}

} // namespace
} // namespace kestrum::geom
