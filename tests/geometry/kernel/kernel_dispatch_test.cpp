/*
 * Runs single test kernels through abstract_kernel::convert and checks the outcome, the results
 * and the log. An item is tried as it is, then possibly in an upgraded form; what happens to a
 * failure depends on the kernel's place in a chain, as the last one reports it and the first one
 * lets exceptions out. Further tests cover the shape cache and collections, whose children are
 * converted in turn before placement and style are applied. Kernels and loggers are local to a
 * test, so logs and caches do not carry over between tests.
 */
#include "kestrum/abstract_kernel.h"

#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/abstract_mapping.h"
#include "kestrum/taxonomy.h"
#include "plugins/kernels/test_kernel.h"

#include <gtest/gtest.h>

#include <functional>

namespace kestrum::geom::test {
namespace {

using namespace taxonomy;
using kernels::abstract_kernel;

// Shells are switched on as well, so that the failure comes from the exception and not from a
// missing conversion.
kernel_options throwing() {
    kernel_options o;
    o.shells = true;
    o.throws = true;
    return o;
}

struct dispatch_case {
    const char* title;
    kernel_options options;
    // A factory rather than an item, because a case may attach an instance to what it gets and
    // several cases share the same factory.
    std::function<std::shared_ptr<item>()> make;
    bool from_wall;
    bool first_in_chain;
    bool last_in_chain;
    // Not looked at when escapes is set, since convert then returns nothing.
    bool outcome;
    // Empty: nothing logged.
    std::string code;
    // Compared only when code is not empty.
    std::string text;
    // Last and with a default, so that only the rows expecting an exception need to name it.
    bool escapes = false;
};

TEST(kernel_dispatch, reports_upgrades_and_chain_positions) {
    const auto a_shell = [] { return make<shell>(); };
    const auto a_circle = [] { return make<circle>(); };
    const auto a_line = [] { return make<line>(); };
    const auto a_style = [] { return make<style>("red"); };
    // The four flags in each row are from_wall, first_in_chain, last_in_chain and outcome. A style
    // gets UNS001 because no upgrade is tried for it, while a shell gets UNS002 after one was
    // considered. A line on an empty kernel ends in an exception instead, which is logged as
    // GEO027 or, at the head of a chain, passed to the caller.
    const std::vector<dispatch_case> cases = {
        {"shell on an empty kernel", {}, a_shell, false, false, true, false, "UNS002",
         "No support (after considering item upgrade) for shell in kernel k"},
        {"shell made from a wall", {}, a_shell, true, false, true, false, "UNS002",
         "No support (after considering item upgrade) for shell (created from IfcWall) in kernel k"},
        {"style is never retried", edges_only(), a_style, false, false, true, false, "UNS001",
         "No support for style in kernel k"},
        {"style made from a wall", edges_only(), a_style, true, false, true, false, "UNS001",
         "No support for style (created from IfcWall) in kernel k"},
        {"circle through the edge upgrade", edges_only(), a_circle, false, false, true, true, "", ""},
        {"line upgraded to an edge that fails again", {}, a_line, true, false, true, false, "GEO027",
         "Not implemented."},
        {"shell on a shells-only kernel", shells_only(), a_shell, false, false, true, true, "", ""},
        {"not last in a chain: silent", {}, a_shell, false, false, false, false, "", ""},
        {"style not last in a chain: silent", {}, a_style, false, false, false, false, "", ""},
        {"a throwing kernel reports", throwing(), a_shell, true, false, true, false, "GEO027", "k failed"},
        {"first in a chain lets the exception out", throwing(), a_shell, true, true, false, false, "", "", true},
        {"first in a chain: a missing conversion escapes", {}, a_line, false, true, false, false, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        model m("IFC4X3_TEST");
        buffered_logger log;
        test_kernel k("k", settings(), log, c.options);
        // A new kernel counts as standing alone, so both flags are overwritten before the
        // conversion.
        k.first_in_chain = c.first_in_chain;
        k.last_in_chain = c.last_in_chain;
        auto i = c.make();
        if (c.from_wall) {
            i->instance = m.add("IfcWall", 7);
        }
        abstract_kernel::results r;
        if (c.escapes) {
            EXPECT_ANY_THROW(k.convert(i, r));
            // The exception is the only report here; logging it is left to whoever called the
            // kernel.
            EXPECT_TRUE(log.get_log().empty());
            continue;
        }
        EXPECT_EQ(k.convert(i, r), c.outcome);
        EXPECT_EQ(r.size(), c.outcome ? 1u : 0u);
        const auto logged = expect_reported(log, c.code, c.text);
        // The second condition matters when the expected message is missing: that check does not
        // end the test, and logged[0] below would read past the end.
        if (c.code.empty() || logged.empty()) {
            continue;
        }
        // Only the conversion error names the item's instance.
        EXPECT_EQ(!logged[0].instance.empty(), c.code == "GEO027" && c.from_wall) << logged[0].instance;
    }
}

// The two shells are separate objects with different instances but equal content, so a hit shows
// that the cache goes by content. Without the cache both are converted and each result has a shape
// of its own.
TEST(kernel_dispatch, the_cache_is_off_unless_asked_for) {
    model m("IFC4X3_TEST");
    for (const bool cache : {false, true}) {
        SCOPED_TRACE(cache);
        settings s;
        if (cache) {
            s.get<settings_detail::CacheShapes>().value = true;
        }
        buffered_logger log;
        test_kernel k("k", s, log, shells_only());
        auto first = make<shell>();
        // The model is shared by both rounds, so each round uses ids of its own.
        first->instance = m.add("IfcWall", cache ? 10 : 11);
        auto second = make<shell>();
        second->instance = m.add("IfcWall", cache ? 20 : 21);
        abstract_kernel::results r;
        ASSERT_TRUE(k.convert(first, r));
        ASSERT_TRUE(k.convert(second, r));
        ASSERT_EQ(r.size(), 2u);
        EXPECT_EQ(k.converted.size(), cache ? 1u : 2u);
        EXPECT_EQ(r[0].shape == r[1].shape, cache);
        const auto logged = messages(log);
        if (cache) {
            ASSERT_EQ(logged.size(), 1u);
            EXPECT_EQ(logged[0].code, "SYS025");
            // The item asking comes first and the item that filled the cache second: 20 was
            // converted after 10.
            EXPECT_EQ(logged[0].text, "Cache hit #20 -> #10");
            EXPECT_TRUE(logged[0].instance.empty());
        } else {
            EXPECT_TRUE(logged.empty());
        }
    }
}

TEST(kernel_dispatch, cache_hits_of_items_without_instances_name_id_zero_and_failures_are_not_kept) {
    settings s;
    s.get<settings_detail::CacheShapes>().value = true;
    buffered_logger log;
    test_kernel failing("k", s, log, {});
    abstract_kernel::results r;
    EXPECT_FALSE(failing.convert(make<shell>(), r));
    // Had the failure been cached, a later equal item would be answered with it instead of being
    // tried again.
    EXPECT_TRUE(failing.cache.empty());

    test_kernel k("k", s, log, shells_only());
    model m("IFC4X3_TEST");
    // This item outlives the model its instance belongs to. It must still convert, and its id then
    // reads as 0, just like that of an item with no instance.
    auto expired = make<shell>();
    {
        model gone("IFC4X3_TEST");
        expired->instance = gone.add("IfcWall", 5);
    }
    ASSERT_TRUE(k.convert(expired, r));
    // Both kernels write to this log, and the failing one has already reported its unsupported
    // shell; without clearing, the count of one message below would not hold.
    log.clear();
    ASSERT_TRUE(k.convert(make<shell>(), r));
    const auto logged = messages(log);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].text, "Cache hit #0 -> #0");
}

// The offset goes into the last column, as in a matrix applied to column vectors.
std::shared_ptr<matrix4> kernel_dispatch_translation(double x) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m(0, 3) = x;
    return make<matrix4>(m);
}

TEST(kernel_dispatch, collections_place_and_style_their_results) {
    buffered_logger log;
    test_kernel k("k", settings(), log, shells_only());
    auto own_style = make<style>("own");
    auto styled = make<shell>();
    styled->surface_style = own_style;
    auto c = make<collection>();
    c->children = {make<shell>(), styled};
    c->matrix = kernel_dispatch_translation(2);
    c->surface_style = make<style>("collection");

    abstract_kernel::results r;
    abstract_kernel::results existing(1);
    r = existing;
    // A distinct offset on the entry already present would reveal a collection that places the
    // whole vector and not just its own results.
    r[0].placement = kernel_dispatch_translation(100);
    ASSERT_TRUE(k.convert(c, r));
    ASSERT_EQ(r.size(), 3u);
    // What was there before stays untouched.
    EXPECT_DOUBLE_EQ(r[0].placement->ccomponents()(0, 3), 100);
    // The plain child has neither placement nor style and takes both from the collection; the
    // styled one keeps its own style object.
    EXPECT_DOUBLE_EQ(r[1].placement->ccomponents()(0, 3), 2);
    EXPECT_EQ(r[1].style->name, "collection");
    EXPECT_EQ(r[2].style, own_style);

    // A collection without children produces nothing and counts as a failure.
    EXPECT_FALSE(k.convert(make<collection>(), r));
}

TEST(kernel_dispatch, collection_child_placements_compose_after_the_collection) {
    buffered_logger log;
    // A kernel whose results carry the item's own placement, so that the order P x Q shows.
    struct placed_kernel : test_kernel {
        using test_kernel::test_kernel;
        using test_kernel::convert_impl;
        // The base call must come first, since it appends the entry that out.back() then refers
        // to.
        bool convert_impl(std::shared_ptr<shell> item, results& out) override {
            test_kernel::convert_impl(item, out);
            out.back().placement = item->matrix;
            return true;
        }
    } k("k", settings(), log, shells_only());
    // A quarter turn about z. It does not commute with a shift along x: turning after the shift
    // sends the origin to (0, 1, 0), turning before it to (1, 0, 0), so a swapped product would be
    // noticed.
    Eigen::Matrix4d turn = Eigen::Matrix4d::Zero();
    turn(0, 1) = -1;
    turn(1, 0) = 1;
    turn(2, 2) = 1;
    turn(3, 3) = 1;
    auto child = make<shell>();
    child->matrix = kernel_dispatch_translation(1);
    auto c = make<collection>();
    c->children = {child};
    c->matrix = make<matrix4>(turn);
    abstract_kernel::results r;
    ASSERT_TRUE(k.convert(c, r));
    const Eigen::Matrix4d expected = turn * kernel_dispatch_translation(1)->ccomponents();
    EXPECT_TRUE(r[0].placement->ccomponents().isApprox(expected));
}

// The line in the middle cannot be converted. The last kernel skips it and succeeds with the two
// shells around it; an earlier one stops there and returns false, so that another component can
// take the whole collection. The first shell's result is still in r at that point, so the vector
// is not empty after a failure.
TEST(kernel_dispatch, a_failing_child_ends_the_collection_only_inside_a_chain) {
    for (const bool last : {true, false}) {
        SCOPED_TRACE(last);
        buffered_logger log;
        test_kernel k("k", settings(), log, shells_only());
        k.last_in_chain = last;
        auto c = make<collection>();
        c->children = {make<shell>(), make<line>(), make<shell>()};
        abstract_kernel::results r;
        EXPECT_EQ(k.convert(c, r), last);
        EXPECT_EQ(r.size(), last ? 2u : 1u);
    }
}

// The children are two equal shells. The second is answered from the cache but still adds its own
// entry, so the result count matches the children while only one conversion runs.
TEST(kernel_dispatch, a_collection_repeating_a_child_keeps_both_results_from_the_cache) {
    settings s;
    s.get<settings_detail::CacheShapes>().value = true;
    buffered_logger log;
    test_kernel k("k", s, log, shells_only());
    auto c = make<collection>();
    c->children = {make<shell>(), make<shell>()};
    abstract_kernel::results r;
    ASSERT_TRUE(k.convert(c, r));
    EXPECT_EQ(r.size(), 2u);
    EXPECT_EQ(k.converted.size(), 1u);
}

TEST(kernel_dispatch, defaults_and_identity) {
    buffered_logger log;
    test_kernel k("mine", settings(), log, {});
    EXPECT_FALSE(k.first_in_chain);
    EXPECT_TRUE(k.last_in_chain);
    EXPECT_EQ(k.backend_id(), "mine");
    // The whole name has to match; neither a shorter name nor a longer one with the same beginning
    // is accepted.
    EXPECT_TRUE(k.accepts(named_shape("mine")));
    EXPECT_FALSE(k.accepts(named_shape("min")));
    EXPECT_FALSE(k.accepts(named_shape("mine2")));
    abstract_kernel::results r;
    const layerset_information none;
    EXPECT_THROW(k.unify_shapes(r, r), not_implemented_error);
    // The qualified call bypasses virtual dispatch and so reaches the base class's own version
    // rather than an override in test_kernel.
    EXPECT_THROW(k.abstract_kernel::apply_layerset(r, none), not_implemented_error);
    // The lowerings of lofts and sweeps are not there yet: such items are reported as unsupported.
    for (const auto& lowered : std::vector<std::shared_ptr<item>>{make<loft>(), make<sweep_along_curve>()}) {
        EXPECT_FALSE(k.convert(lowered, r));
    }
    // One message for each of the two items.
    EXPECT_EQ(messages(log).size(), 2u);
    EXPECT_STREQ(not_implemented_error().what(), "Not implemented.");
}

} // namespace
} // namespace kestrum::geom::test
