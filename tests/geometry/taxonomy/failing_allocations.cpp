// Memory that runs out part way through building geometry: the items built so far go away while
// std::bad_alloc unwinds, and their destruction must allocate nothing, or the process ends in
// std::terminate instead of with the exception.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>

#include "kestrum/taxonomy.h"
#include "support/failing_allocations.h"
#include "support/small_stack.h"
#include "support/taxonomy_items.h"

namespace {

using namespace kestrum::geom::taxonomy;
using kestrum::test::holding;
using kestrum::test::make_circle;

// Whether `build` ends in std::bad_alloc when only `allowed` more allocations succeed. It runs on a
// small stack: the items it leaves behind must also go away without recursion as deep as they nest.
bool runs_out(long allowed, const std::function<void()>& build) {
    bool ran_out = false;
    kestrum::test::on_small_stack([&] {
        kestrum::test::limit_allocations(allowed);
        try {
            build();
        } catch (const std::bad_alloc&) {
            ran_out = true;
        }
        kestrum::test::limit_allocations(-1);
    });
    return ran_out;
}

// A triangle as a mesh has it: a face of one closed loop of three straight edges.
std::shared_ptr<face> triangle(double x) {
    const auto a = make<point3>(x, 0.0, 0.0);
    const auto b = make<point3>(x + 1.0, 0.0, 0.0);
    const auto c = make<point3>(x, 1.0, 0.0);
    const auto edge_from = [](const std::shared_ptr<point3>& from, const std::shared_ptr<point3>& to) {
        auto e = make<edge>();
        e->start = from;
        e->end = to;
        return e;
    };
    auto l = holding<loop>(edge_from(a, b), edge_from(b, c), edge_from(c, a));
    l->closed = true;
    return holding<face>(l);
}

TEST(failing_allocations, geometry_cut_short_by_exhausted_memory_goes_away_with_the_exception) {
    constexpr int size = 20000;
    const struct {
        const char* name;
        std::function<void()> build;
    } cases[] = {
        {"a mesh in a group",
         [] {
             auto mesh = make<shell>();
             const auto group = holding<collection>(mesh);
             for (int k = 0; k < size; ++k) {
                 mesh->children.push_back(triangle(k));
             }
         }},
        {"a group of many items",
         [] {
             const auto group = make<collection>();
             for (int k = 0; k < size; ++k) {
                 group->children.push_back(make_circle(1.0 + k));
             }
         }},
        {"a chain of groups",
         [] {
             std::shared_ptr<geom_item> chain = triangle(0);
             for (int level = 0; level < size; ++level) {
                 chain = level % 2 == 0 ? std::shared_ptr<geom_item>(holding<collection>(chain))
                                        : std::shared_ptr<geom_item>(holding<loft>(chain, make_circle(1.0)));
             }
         }},
    };
    for (const auto& c : cases) {
        // Fewer than half of what each build needs: thousands of items are left to destroy.
        EXPECT_TRUE(runs_out(size, c.build)) << c.name;
    }
}

} // namespace
