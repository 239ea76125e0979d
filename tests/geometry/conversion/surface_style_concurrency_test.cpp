// Threads that ask for styles of types no style file names all receive the one fallback style.

#include "kestrum/surface_style.h"
#include "kestrum/taxonomy.h"

#include "geometry/conversion/default_styles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::geom {
namespace {

TEST(surface_style_concurrency, threads_asking_for_new_names_get_the_fallback) {
    test::restore_built_in_styles();
    // Fetched before the threads start, so that their results can be compared with a known object.
    const auto fallback = get_default_style("NoSuchType");
    const std::vector<std::string> names = {"IfcColumn", "IfcPile", "IfcRamp", "IfcRoof", "IfcStair", "IfcWall"};
    // Each thread appends to its own vector, so the test adds no shared writes. The outer vector
    // is never resized, which keeps the captured references valid until the joins.
    std::vector<std::vector<std::shared_ptr<taxonomy::style>>> seen(8);
    std::vector<std::thread> threads;
    for (auto& mine : seen) {
        threads.emplace_back([&names, &mine] {
            for (int round = 0; round < 50; ++round) {
                for (const auto& name : names) {
                    mine.push_back(get_default_style(name));
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& mine : seen) {
        ASSERT_EQ(mine.size(), 50 * names.size());
        for (std::size_t i = 0; i < mine.size(); ++i) {
            // Every thread asks in the order of names, so i modulo the name count gives the name
            // asked for. Only IfcWall has a built-in style.
            const bool built_in = names[i % names.size()] == "IfcWall";
            EXPECT_EQ(mine[i] == fallback, !built_in);
        }
    }
    for (const auto& name : names) {
        // update_default_style throws for unregistered names, so this also shows that the lookups
        // registered the fallback under each new name.
        EXPECT_EQ(update_default_style(name) == fallback, name != "IfcWall");
    }
}

} // namespace
} // namespace kestrum::geom
