// Identities are drawn from one process-wide counter that starts at 0, so this program runs on its
// own: no other test may have made an item before the first test here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/dll/shared_library.hpp>

#include "kestrum/plugin.h"
#include "kestrum/taxonomy.h"

namespace {

using namespace kestrum::geom::taxonomy;

// An item takes the value the counter holds and then moves it on, so this is also the identity of
// the next item. Reading it draws nothing.
std::uint32_t counter() { return item::counter_.load(); }

// The number of identities `fn` draws.
std::uint32_t identities_taken(const std::function<void()>& fn) {
    // The result is a difference, so it holds whatever was drawn earlier, and unsigned arithmetic
    // keeps it right across a wrap of the 32-bit counter. Nothing else may make items while `fn`
    // runs, since their draws would be counted too.
    const std::uint32_t before = counter();
    fn();
    return counter() - before;
}

// clone_() hands back a bare pointer that the caller owns, so the clone rows of the table release
// it here.
void discard(item* clone) { delete clone; }

} // namespace

// Must stay the first test to run: googletest runs the tests of a suite in the order they are
// written unless shuffling is on. The ASSERT ends the test at once when an identity has already
// been drawn.
TEST(identity, the_first_item_of_the_process_has_identity_zero) {
    ASSERT_EQ(counter(), 0u);
    EXPECT_EQ(make<point3>()->identity, 0u);
    EXPECT_EQ(make<collection>()->identity, 1u);
}

TEST(identity, a_style_takes_four_consecutive_identities) {
    const std::uint32_t first = counter();
    // The style draws its own identity as an item before its three colour members draw theirs. If
    // the counter stands at 10, the style gets 10, diffuse 11, surface 12 and specular 13, and the
    // next item gets 14.
    const style s("IfcWall");
    EXPECT_EQ(s.identity, first);
    EXPECT_EQ(s.diffuse.identity, first + 1);
    EXPECT_EQ(s.surface.identity, first + 2);
    EXPECT_EQ(s.specular.identity, first + 3);
    EXPECT_EQ(make<point3>()->identity, first + 4);
}

TEST(identity, every_constructor_takes_one_except_the_copies_of_leaves_and_styles) {
    // These sources are made before the table, so their own identities fall outside the measured
    // calls. The rows capture them by reference and run within this test, while they are alive.
    const auto p = make<point3>(1.0, 2.0, 3.0);
    const auto m = make<matrix4>(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 0, 1));
    const auto c = make<colour>(0.1, 0.2, 0.3);
    const auto s = make<style>("s");
    const auto e = make<edge>();
    const auto l = make<loop>();
    const auto f = make<face>();
    const auto lo = make<loft>();
    const auto pw = make<piecewise_function>(0.0, piecewise_function::spans_type{});
    const auto fi = make<functor_item>(1.0, nullptr, 5, 1);

    struct construction {
        std::string name;
        std::function<void()> make_it;
        std::uint32_t identities;
    };
    // A style counts 4, for itself and its three colours. The cant_function row counts 2 because
    // its closure also makes the gradient_function passed in, while the rows given `pw` reuse one
    // existing object. In the copy rows a style draws 0, so its colours keep their identities as
    // well. The container sources are empty, so the 1 is for the container alone.
    const std::vector<construction> table = {
        {"matrix4()", [] { make<matrix4>(); }, 1},
        {"matrix4(4x4)", [] { make<matrix4>(Eigen::Matrix4d::Identity()); }, 1},
        {"matrix4(origin, z)", [] { make<matrix4>(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ()); }, 1},
        {"matrix4(origin, z, x)",
         [] { make<matrix4>(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitX()); }, 1},
        {"point3()", [] { make<point3>(); }, 1},
        {"point3(vector)", [] { make<point3>(Eigen::Vector3d(1, 2, 3)); }, 1},
        {"point3(x, y, z)", [] { make<point3>(1.0, 2.0, 3.0); }, 1},
        {"direction3(vector)", [] { make<direction3>(Eigen::Vector3d(1, 0, 0)); }, 1},
        {"direction3(x, y, z)", [] { make<direction3>(0.0, 0.0, 1.0); }, 1},
        {"colour()", [] { make<colour>(); }, 1},
        {"colour(r, g, b)", [] { make<colour>(1.0, 0.0, 0.0); }, 1},
        {"style(name)", [] { make<style>("x"); }, 4},
        {"line", [] { make<line>(); }, 1},
        {"circle", [] { make<circle>(); }, 1},
        {"ellipse", [] { make<ellipse>(); }, 1},
        {"bspline_curve", [] { make<bspline_curve>(); }, 1},
        {"offset_curve", [] { make<offset_curve>(); }, 1},
        {"edge", [] { make<edge>(); }, 1},
        {"edge(instance)", [] { make<edge>(express::base()); }, 1},
        {"loop", [] { make<loop>(); }, 1},
        {"face", [] { make<face>(); }, 1},
        {"shell", [] { make<shell>(); }, 1},
        {"solid", [] { make<solid>(); }, 1},
        {"loft", [] { make<loft>(); }, 1},
        {"collection(instance)", [] { make<collection>(express::base()); }, 1},
        {"boolean_result", [] { make<boolean_result>(); }, 1},
        {"extrusion", [] { make<extrusion>(); }, 1},
        {"sweep_along_curve", [] { make<sweep_along_curve>(); }, 1},
        {"plane", [] { make<plane>(); }, 1},
        {"cylinder", [] { make<cylinder>(); }, 1},
        {"sphere", [] { make<sphere>(); }, 1},
        {"torus", [] { make<torus>(); }, 1},
        {"bspline_surface", [] { make<bspline_surface>(); }, 1},
        {"revolve", [] { make<revolve>(); }, 1},
        {"node", [] { make<node>(); }, 1},
        {"functor_item", [] { make<functor_item>(2.0, nullptr, 5, 2); }, 1},
        {"piecewise_function(spans)", [] { make<piecewise_function>(0.0, piecewise_function::spans_type{}); }, 1},
        {"piecewise_function(parts)",
         [&] { make<piecewise_function>(0.0, std::vector<std::shared_ptr<piecewise_function>>{pw, pw}); }, 1},
        {"gradient_function", [&] { make<gradient_function>(pw, pw); }, 1},
        {"cant_function", [&] { make<cant_function>(make<gradient_function>(pw, pw), pw); }, 2},
        {"offset_function", [&] { make<offset_function>(pw, pw); }, 1},
        // Copies and clones of leaves keep the identity of their source.
        {"point3 copy", [&] { point3 copy(*p); }, 0},
        {"point3 clone", [&] { discard(p->clone_()); }, 0},
        {"matrix4 copy", [&] { matrix4 copy(*m); }, 0},
        {"colour copy", [&] { colour copy(*c); }, 0},
        {"style copy", [&] { style copy(*s); }, 0},
        {"style clone", [&] { discard(s->clone_()); }, 0},
        {"edge copy", [&] { edge copy(*e); }, 0},
        {"edge clone", [&] { discard(e->clone_()); }, 0},
        {"piecewise_function copy", [&] { piecewise_function copy(*pw); }, 0},
        {"functor_item clone", [&] { discard(fi->clone_()); }, 0},
        // Copies and clones of containers are new containers.
        {"loop copy", [&] { loop copy(*l); }, 1},
        {"loop clone", [&] { discard(l->clone_()); }, 1},
        {"face copy", [&] { face copy(*f); }, 1},
        {"loft copy", [&] { loft copy(*lo); }, 1},
    };
    for (const auto& row : table) {
        EXPECT_EQ(identities_taken(row.make_it), row.identities) << row.name;
    }
}

TEST(identity, a_matrix_from_a_value_is_kept_as_given) {
    const std::uint32_t first = counter();
    // An explicit identity matrix is stored as components, not reduced to the component-less state
    // of make<matrix4>().
    const auto m = make<matrix4>(Eigen::Matrix4d::Identity());
    EXPECT_EQ(m->identity, first);
    EXPECT_EQ(m->tag, 4);
    ASSERT_NE(m->components_, nullptr);
    EXPECT_EQ(*m->components_, Eigen::Matrix4d::Identity());
}

TEST(identity, items_made_on_eight_threads_get_distinct_identities) {
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    const std::uint32_t first = counter();
    // Sized before the threads start: each worker appends to its own inner vector, and the outer
    // one isn't resized while they refer to it.
    std::vector<std::vector<std::uint32_t>> seen(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the worker runs.
        workers.emplace_back([&seen, t] {
            for (int i = 0; i < per_thread; ++i) {
                seen[t].push_back(make<point3>()->identity);
            }
        });
    }
    for (auto& w : workers) {
        // Joining comes before reading `seen`, otherwise the reads below would race with the
        // appends.
        w.join();
    }
    std::vector<std::uint32_t> all;
    for (const auto& s : seen) {
        all.insert(all.end(), s.begin(), s.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), std::size_t{threads * per_thread});
    // After sorting, equal identities would be neighbours. With none equal, 16000 values that run
    // from `first` to `first` + 15999 leave no gap.
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.front(), first);
    EXPECT_EQ(all.back(), first + threads * per_thread - 1);
}

TEST(identity, an_item_made_inside_a_plugin_takes_the_hosts_next_identity) {
    const auto path = std::filesystem::path(KESTRUM_TEST_PLUGIN_DIR) / "taxonomy" / "kestrum_test_taxonomy_items.so";
    const kestrum::plugin::module plugin = kestrum::plugin::manager().load(path);
    // This is a bare function pointer that doesn't keep the library loaded, so `plugin` has to
    // outlive the calls through it.
    const auto plugin_point = plugin.library().get<std::uint32_t()>("kestrum_test_taxonomy_point_identity");

    // The host draws on both sides of the plugin. With this point at 7 the plugin's must be 8 and
    // the next host point 9; a counter private to the plugin would leave the host at 8.
    const std::uint32_t host_first = make<point3>()->identity;
    EXPECT_EQ(plugin_point(), host_first + 1);
    EXPECT_EQ(make<point3>()->identity, host_first + 2);
}
