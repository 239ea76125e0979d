#include "kestrum/kernel_registry.h"
#include "kestrum/mapping_registry.h"

#include "geometry/kernel/kernel_fixture.h"
#include "geometry/kernel/plugin_probe.h"
#include "support/at_once.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace kestrum::geom::test {
namespace {

// A kernel plug-in whose entry point constructs a mapping, and the mapping plug-in whose entry point
// constructs that kernel, each pausing after it binds: one thread constructs the kernel and another
// the mapping, at once, neither loaded before. Each entry point runs once, and both constructions
// finish; run under the watchdog, so that threads waiting on each other fail the test instead of
// hanging it.
TEST(plugin_entry_concurrency, a_kernel_and_a_mapping_whose_entry_points_construct_each_other) {
    const search_folders folders({test_plugins("crossing")});
    model m("CROSSING_TEST");
    std::atomic<int> roles{0};
    std::vector<std::string> made = kestrum::test::without_hanging("constructing the crossing kernel and mapping", [&] {
        return kestrum::test::on_threads_at_once(2, [&]() -> std::string {
            settings s;
            buffered_logger log;
            try {
                if (roles++ == 0) {
                    return std::string(kernels::construct(&m.file, "Crossing", s, log)->backend_id());
                }
                const std::unique_ptr<abstract_mapping> mapping(impl::mapping_registry_instance().construct(&m.file, s, log));
                return std::string(mapping ? "mapping" : "no mapping");
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        });
    });
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"crossing", "mapping"}));
    const std::string kernel_plugin = test_plugins("crossing") + "/kestrum_geometry_kernel_crossing.so";
    const std::string mapping_plugin = test_plugins("crossing") + "/kestrum_geometry_mapping_crossing_test.so";
    EXPECT_EQ(plugin_registrations(kernel_plugin, "kestrum_test_kernel_registrations"), 1);
    EXPECT_EQ(plugin_registrations(mapping_plugin, "kestrum_test_mapping_registrations"), 1);
    // What each entry point's own construction gave.
    for (const auto& [plugin, expected] : {std::pair{kernel_plugin, "mapping"}, std::pair{mapping_plugin, "crossing"}}) {
        auto* outcome = loaded_plugin_function<const char*()>(plugin, "kestrum_test_crossing_outcome");
        ASSERT_NE(outcome, nullptr) << plugin;
        EXPECT_EQ(std::string(outcome()), expected) << plugin;
    }
}

} // namespace
} // namespace kestrum::geom::test
