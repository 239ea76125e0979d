/*
 * Checks how a kernel that converts only some kinds of item handles lofts, sweeps and function
 * items by turning them into simpler ones. A table of cases runs each item through a fresh kernel
 * and compares the outcome, the number of results and the logged message. A second test turns the
 * shape cache on and shows that an equal loft is answered without converting again.
 */
#include "kestrum/abstract_kernel.h"

#include "geometry/construction/loft_items.h"
#include "geometry/construction/span_functions.h"
#include "geometry/kernel/kernel_fixture.h"
#include "plugins/kernels/test_kernel.h"

#include <gtest/gtest.h>

namespace kestrum::geom::test {
namespace {

using namespace taxonomy;
using kernels::abstract_kernel;
using curve_test::face_of;
using curve_test::loft_of;
using curve_test::square;

std::shared_ptr<loft> box_loft() { return loft_of({face_of({square(1, 0)}), face_of({square(1, 1)})}); }

std::shared_ptr<face> disk(double radius) {
    return face_of({curve_test::loop_of({curve_test::an_edge(curve_test::a_circle(radius), 0.0, 2 * curve_test::pi)})});
}

std::shared_ptr<sweep_along_curve> swept(std::shared_ptr<item> profile) {
    auto s = make<sweep_along_curve>();
    s->basis = std::move(profile);
    s->curve = curve_test::segment(curve_test::point(0, 0), curve_test::point(10, 0));
    return s;
}

struct lowering_case {
    const char* title;
    kernel_options options;
    // Builds the item when its case runs, so no two cases share one.
    std::function<std::shared_ptr<item>()> make;
    bool outcome;
    // Empty: nothing logged.
    std::string code;
    std::string text;
};

TEST(kernel_lowerings, lower_onto_what_the_kernel_converts) {
    // The failures differ in where they stop. A loft on a loops-only kernel does become a shell,
    // and the message names that shell as what found no conversion; a square or a bare loop as
    // sweep profile is turned down with a message about the profile.
    const std::vector<lowering_case> cases = {
        {"polygonal loft on shells", shells_only(), [] { return box_loft(); }, true, "", ""},
        {"loft with an arc on shells", shells_only(), [] { return loft_of({disk(1), disk(1)}); }, true, "", ""},
        {"swept disk on shells", shells_only(), [] { return swept(disk(1)); }, true, "", ""},
        {"function item on loops", loops_only(), [] { return span_of(10, std::make_shared<straight_span>()); }, true,
         "", ""},
        {"square sweep", shells_only(), [] { return swept(face_of({square(1)})); }, false, "GEO027",
         "Polygonal sweep requires concentric full circles"},
        {"loop sweep", shells_only(), [] { return swept(square(1)); }, false, "GEO027",
         "Polygonal sweep requires a circular disk profile"},
        {"function item on shells", shells_only(), [] { return span_of(10, std::make_shared<straight_span>()); },
         false, "GEO027", "Not implemented."},
        {"loft on loops", loops_only(), [] { return box_loft(); }, false, "UNS002",
         "No support (after considering item upgrade) for shell in kernel k"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        buffered_logger log;
        test_kernel k("k", settings(), log, c.options);
        abstract_kernel::results r;
        EXPECT_EQ(k.convert(c.make(), r), c.outcome);
        // A failed conversion must leave the results empty.
        EXPECT_EQ(r.size(), c.outcome ? 1u : 0u);
        expect_reported(log, c.code, c.text);
    }
}

TEST(kernel_lowerings, an_equal_loft_is_a_cache_hit) {
    settings s;
    s.get<settings_detail::CacheShapes>().value = true;
    buffered_logger log;
    test_kernel k("k", s, log, shells_only());
    abstract_kernel::results r;
    const auto first = box_loft();
    ASSERT_TRUE(k.convert(first, r));
    ASSERT_EQ(k.converted.size(), 1u);
    // Stored under the lowered shell and under the loft.
    EXPECT_EQ(k.cache.size(), 2u);
    // Another loft over the same sections.
    ASSERT_TRUE(k.convert(std::make_shared<loft>(*first), r));
    // The copy is a different object, so the hit rests on equality, not identity: still one
    // conversion, but a second result is appended.
    EXPECT_EQ(k.converted.size(), 1u);
    EXPECT_EQ(r.size(), 2u);
    // The equal loft finds its key already stored, so it adds no entry.
    EXPECT_EQ(k.cache.size(), 2u);
}

} // namespace
} // namespace kestrum::geom::test
