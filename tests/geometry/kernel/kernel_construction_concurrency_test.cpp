#include "kestrum/kernel_registry.h"

#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/hybrid_kernel.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/taxonomy.h"
#include "plugins/kernels/test_kernel.h"
#include "plugins/mappings/test_mapping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

} // namespace
} // namespace kestrum::geom::test
