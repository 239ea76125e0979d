// Collections inside collections: every level follows the rules of one collection (placement,
// style, failing children, cache, reports), and a chain nested a hundred thousand levels deep
// converts on a small stack. (Hashing such a chain, as the cache does, is shown with the items.)

#include "kestrum/abstract_kernel.h"

#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/taxonomy.h"
#include "plugins/kernels/test_kernel.h"
#include "support/small_stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

using namespace taxonomy;
using kernels::abstract_kernel;

std::shared_ptr<collection> group(std::vector<std::shared_ptr<geom_item>> children) {
    auto c = make<collection>();
    c->children = std::move(children);
    return c;
}

// The x offset of a 4x4 transform sits in row 0, column 3, the element the tests read back from
// the results.
std::shared_ptr<matrix4> shift(double x) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = x;
    return make<matrix4>(m);
}

// One nested input with the kernel's place in a chain of kernels, which decides what a failure
// does. With escapes set, the exception is expected to leave convert, and outcome, results and
// logged are not compared.
struct nesting_case {
    const char* title;
    kernel_options options;
    bool first_in_chain;
    bool last_in_chain;
    std::function<std::shared_ptr<collection>()> make;
    bool outcome;
    std::size_t results;
    // "<code> <text>" of every message, in order.
    std::vector<std::string> logged;
    bool escapes = false;
};

TEST(kernel_nested_collections, every_level_follows_the_rules_of_one_collection) {
    // A line the shells-only kernel cannot convert, two levels down between shells.
    const auto failing_inside = [] {
        // The leaves are met in the order shell, line, shell, shell. The last kernel skips the
        // line and yields 3 results. A kernel that is not the last stops at the line with only the
        // first shell done, so 1 result stays although convert returns false.
        return group({make<shell>(), group({group({make<line>(), make<shell>()})}), make<shell>()});
    };
    const auto line_inside = [] { return group({group({make<line>()})}); };
    const auto shell_inside = [] { return group({group({make<shell>()})}); };
    // This kernel is run twice: first in a chain, the exception reaches the caller and nothing is
    // logged; otherwise it becomes a single message, although two groups enclose the shell.
    kernel_options throwing = shells_only();
    throwing.throws = true;
    const std::vector<nesting_case> cases = {
        {"a failing child deep down is skipped by the last kernel", shells_only(), false, true, failing_inside, true,
         3, {"GEO027 Not implemented."}},
        {"a failing child deep down ends every enclosing collection inside a chain", shells_only(), false, false,
         failing_inside, false, 1, {"GEO027 Not implemented."}},
        {"a missing conversion first in a chain is retried by the collection around it", {}, true, true,
         line_inside, false, 0, {"UNS002 No support (after considering item upgrade) for collection in kernel k"}},
        {"an exception first in a chain leaves through every level", throwing, true, false, shell_inside, false, 0,
         {}, true},
        {"an exception not first in a chain is reported once", throwing, false, true, shell_inside, false, 0,
         {"GEO027 k failed"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        buffered_logger log;
        test_kernel k("k", settings(), log, c.options);
        k.first_in_chain = c.first_in_chain;
        k.last_in_chain = c.last_in_chain;
        abstract_kernel::results r;
        if (c.escapes) {
            EXPECT_ANY_THROW(k.convert(c.make(), r));
            EXPECT_TRUE(log.get_log().empty());
            continue;
        }
        EXPECT_EQ(k.convert(c.make(), r), c.outcome);
        EXPECT_EQ(r.size(), c.results);
        std::vector<std::string> logged;
        for (const auto& m : messages(log)) {
            logged.push_back(m.code + " " + m.text);
        }
        EXPECT_EQ(logged, c.logged);
    }
}

TEST(kernel_nested_collections, placements_compose_outside_in_and_the_nearest_style_wins) {
    buffered_logger log;
    test_kernel k("k", settings(), log, shells_only());
    auto inner = group({make<shell>()});
    // The offsets 2, 30 and 400 occupy different digits, so the sums show which levels were
    // applied: 400 + 30 + 2 = 432 for the shell in the inner group, and 400 + 30 = 430 for the one
    // directly in the middle group.
    inner->matrix = shift(2);
    inner->surface_style = make<style>("inner");
    auto middle = group({inner, make<shell>()});
    middle->matrix = shift(30);
    middle->surface_style = make<style>("middle");
    auto outer = group({middle});
    outer->matrix = shift(400);
    abstract_kernel::results r;
    ASSERT_TRUE(k.convert(outer, r));
    ASSERT_EQ(r.size(), 2u);
    EXPECT_DOUBLE_EQ(r[0].placement->ccomponents()(0, 3), 432);
    EXPECT_EQ(r[0].style->name, "inner");
    EXPECT_DOUBLE_EQ(r[1].placement->ccomponents()(0, 3), 430);
    EXPECT_EQ(r[1].style->name, "middle");
}

TEST(kernel_nested_collections, a_nested_collection_met_again_comes_from_the_cache) {
    settings s;
    s.get<settings_detail::CacheShapes>().value = true;
    model m("IFC4X3_TEST");
    buffered_logger log;
    test_kernel k("k", s, log, shells_only());
    auto first = group({make<shell>(), make<shell>()});
    first->instance = m.add("IfcWall", 1);
    auto second = group({make<shell>(), make<shell>()});
    // The instances differ, yet the two groups count as equal; the ids 1 and 2 appear in the hit
    // message below.
    second->instance = m.add("IfcWall", 2);
    // Placed apart, the groups around them differ.
    auto apart = group({second});
    apart->matrix = shift(1);
    abstract_kernel::results r;
    ASSERT_TRUE(k.convert(group({group({first}), apart}), r));
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[3].shape, r[0].shape);
    // The cached shape is shared, while the placement follows the new position: x = 1 from the
    // group around it.
    EXPECT_DOUBLE_EQ(r[3].placement->ccomponents()(0, 3), 1);
    // Four results come from one conversion: the second shell hits the first, and the second group
    // is answered whole, so its two shells cause no hits of their own.
    EXPECT_EQ(k.converted.size(), 1u);
    std::vector<std::string> hits;
    for (const auto& logged : messages(log)) {
        hits.push_back(logged.text);
    }
    // The second shell of the first group equals its first; the second group equals the first.
    EXPECT_EQ(hits, (std::vector<std::string>{"Cache hit #0 -> #0", "Cache hit #2 -> #1"}));
}

TEST(kernel_nested_collections, a_hundred_thousand_levels_convert_and_go_away_on_a_small_stack) {
    constexpr int depth = 100000;
    buffered_logger log;
    test_kernel k("k", settings(), log, shells_only());
    std::shared_ptr<collection> chain = group({make<shell>()});
    // Starts at 1 because the innermost group already makes one level. The 99,999 groups added
    // here each move by 0.5, for 49,999.5 in total; halves are exact in binary, so the sum carries
    // no rounding error.
    for (int level = 1; level < depth; ++level) {
        chain = group({chain});
        chain->matrix = shift(0.5);
    }
    abstract_kernel::results r;
    bool converted = false;
    // The assertions come after this call: a failing ASSERT_TRUE inside the lambda would return
    // from the lambda alone.
    kestrum::test::on_small_stack([&] {
        converted = k.convert(chain, r);
        // Dropping the chain here makes its destruction run on the small stack too; left to the
        // end of the test, it would run on the normal one.
        chain.reset();
    });
    ASSERT_TRUE(converted);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_DOUBLE_EQ(r[0].placement->ccomponents()(0, 3), 0.5 * (depth - 1));
}

} // namespace
} // namespace kestrum::geom::test
