#include "kestrum/kernel_registry.h"

#include "geometry/kernel/kernel_fixture.h"
#include "geometry/kernel/plugin_probe.h"
#include "kestrum/hybrid_kernel.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/taxonomy.h"
#include "plugins/kernels/test_kernel.h"
#include "plugins/mappings/test_mapping.h"
#include "support/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestrum::geom::test {
namespace {

// Eight threads construct the same hybrid name, never constructed before, at once; its mapping and
// components come from factories bound in the process, so no plug-in folder is searched.
TEST(kernel_construction_concurrency, one_new_hybrid_name_from_eight_threads) {
    const search_folders folders({"/nonexistent-kestrum-plugin-folder"});
    static mapping_probe probe;
    impl::mapping_implementations().bind("CONCURRENT_SCHEMA", [](kestrum::file*, settings& s, kestrum::logger&) {
        return new test_mapping(s, probe);
    });
    std::atomic<int> made{0};
    for (const char* name : {"conc-one", "conc-two"}) {
        kernels::kernel_registry_instance().bind({name, false},
                                                 [name, &made](kestrum::file*, settings& s, kestrum::logger& log) {
                                                     ++made;
                                                     kernel_options shells;
                                                     shells.shells = true;
                                                     return new test_kernel(name, s, log, shells);
                                                 },
                                                 plugin::module());
    }
    model m("CONCURRENT_SCHEMA");
    constexpr int threads = 8;
    std::vector<std::unique_ptr<kernels::abstract_kernel>> built(threads);
    std::vector<std::unique_ptr<buffered_logger>> logs;
    for (int i = 0; i < threads; ++i) {
        logs.push_back(std::make_unique<buffered_logger>());
    }
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            settings s;
            built[i] = kernels::construct(&m.file, "Hybrid-conc-one-conc-two", s, *logs[i]);
        });
    }
    go = true;
    for (auto& t : pool) {
        t.join();
    }
    EXPECT_EQ(made.load(), 2 * threads);
    for (int i = 0; i < threads; ++i) {
        auto* hybrid = dynamic_cast<kernels::hybrid_kernel*>(built[i].get());
        ASSERT_NE(hybrid, nullptr);
        ASSERT_EQ(hybrid->components().size(), 2u);
        EXPECT_EQ(hybrid->components()[1]->backend_id(), "conc-two");
        kernels::abstract_kernel::results r;
        EXPECT_TRUE(hybrid->convert(taxonomy::make<taxonomy::shell>(), r));
        EXPECT_EQ(r[0].shape->kernel_name(), "conc-one");
    }
}

// A kernel factory is the host's code, which may construct a hybrid kernel itself while a hybrid
// kernel with it as a component is being made; made on a thread of its own, so that a construction
// that waits on itself is reported rather than hanging.
TEST(kernel_construction_concurrency, a_component_factory_that_constructs_a_hybrid_kernel) {
    const search_folders folders({"/nonexistent-kestrum-plugin-folder"});
    static mapping_probe probe;
    impl::mapping_implementations().bind("NESTING_SCHEMA", [](kestrum::file*, settings& s, kestrum::logger&) {
        return new test_mapping(s, probe);
    });
    const auto plain = [](const char* name) {
        return [name](kestrum::file*, settings& s, kestrum::logger& log) {
            return new test_kernel(name, s, log, kernel_options());
        };
    };
    kernels::kernel_registry_instance().bind({"nest-inner", false}, plain("nest-inner"), plugin::module());
    std::string inner_made;
    kernels::kernel_registry_instance().bind(
        {"nest-outer", false},
        [&inner_made](kestrum::file* f, settings& s, kestrum::logger& log) {
            inner_made = kernels::construct(f, "hybrid-nest-inner", s, log)->backend_id();
            return new test_kernel("nest-outer", s, log, kernel_options());
        },
        plugin::module());
    model m("NESTING_SCHEMA");
    const std::string outer = kestrum::test::without_hanging("constructing hybrid-nest-outer", [&] {
        settings s;
        return std::string(kernels::construct(&m.file, "hybrid-nest-outer", s, m.log)->backend_id());
    });
    EXPECT_EQ(outer, "hybrid-nest-outer");
    EXPECT_EQ(inner_made, "hybrid-nest-inner");
}

// What a constructed kernel is: its backend name, or a hybrid kernel's component names in order.
std::string made_of(const kernels::abstract_kernel& kernel) {
    const auto* hybrid = dynamic_cast<const kernels::hybrid_kernel*>(&kernel);
    if (!hybrid) {
        return std::string(kernel.backend_id());
    }
    std::string names;
    for (const auto& component : hybrid->components()) {
        names += names.empty() ? "" : " ";
        names += component->backend_id();
    }
    return names;
}

// Sixteen threads construct the kernels of the test plug-ins, found through the plug-in folder and none
// loaded before, by plain and hybrid names, each thread starting at another name: each plug-in's entry
// point runs once, and never beside another (its counter is a plain int that ThreadSanitizer watches).
TEST(kernel_construction_concurrency, plugins_register_once_from_sixteen_threads) {
    const search_folders folders({test_plugins("kernels")});
    static mapping_probe probe;
    impl::mapping_implementations().bind("PLUGIN_KERNEL_SCHEMA", [](kestrum::file*, settings& s, kestrum::logger&) {
        return new test_mapping(s, probe);
    });
    // Each name with what it makes.
    const std::vector<std::pair<std::string, std::string>> kernels = {
        {"HYBRID-alpha-x-beta", "alpha-x beta"},
        {"alpha", "alpha"},
        {"My-Kernel", "my-kernel"},
        {"hybrid-beta-alpha", "beta alpha"},
        {"Beta", "beta"},
        {"hybrid-my-kernel-alpha-x", "my-kernel alpha-x"},
    };
    model m("PLUGIN_KERNEL_SCHEMA");
    constexpr int threads = 16;
    constexpr int calls = 20;
    std::vector<std::vector<std::string>> wrong(threads);
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            buffered_logger log;
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int call = 0; call < calls; ++call) {
                const auto& [name, expected] = kernels[(i + call) % kernels.size()];
                settings s;
                try {
                    const std::string made = made_of(*kernels::construct(&m.file, name, s, log));
                    if (made != expected) {
                        wrong[i].push_back(name + " made " + made);
                    }
                } catch (const std::exception& e) {
                    wrong[i].push_back(name + " threw " + e.what());
                }
            }
        });
    }
    go = true;
    for (auto& t : pool) {
        t.join();
    }
    for (int i = 0; i < threads; ++i) {
        EXPECT_TRUE(wrong[i].empty()) << "thread " << i << ": " << wrong[i].front();
    }
    for (const char* stem : {"alpha", "alphax", "beta", "mykernel"}) {
        EXPECT_EQ(plugin_registrations(test_plugins("kernels") + "/kestrum_geometry_kernel_" + stem + ".so",
                                       "kestrum_test_kernel_registrations"),
                  1)
            << stem;
    }
}

} // namespace
} // namespace kestrum::geom::test
