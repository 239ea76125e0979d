#include "kestrum/kernel_registry.h"

#include "geometry/conversion/error_text.h"
#include "geometry/kernel/kernel_fixture.h"
#include "geometry/kernel/plugin_probe.h"
#include "kestrum/exception.h"
#include "kestrum/hybrid_kernel.h"
#include "plugins/kernels/test_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "support/temp_directory.h"
#include "support/watchdog.h"

namespace kestrum::geom::test {
namespace {

using kernels::construct;
using kernels::hybrid_kernel;
using kernels::kernel_registry_instance;

std::string kernel_plugin(const std::string& stem) {
    return test_plugins("kernels") + "/kestrum_geometry_kernel_" + stem + ".so";
}

int registrations(const std::string& stem) {
    return plugin_registrations(kernel_plugin(stem), "kestrum_test_kernel_registrations");
}

// The folders of the kernel and mapping plug-ins.
search_folders kernel_folders() { return search_folders({test_plugins("kernels"), test_plugins("mappings")}); }

TEST(kernel_registry, a_plain_name_with_hyphens_loads_its_plugin_without_them) {
    const auto folders = kernel_folders();
    model m("IFC4X3_TEST");
    settings s;
    auto k = construct(&m.file, "My-Kernel", s, m.log);
    EXPECT_EQ(k->backend_id(), "my-kernel");
    EXPECT_EQ(registrations("mykernel"), 1);
    EXPECT_TRUE(kernel_registry_instance().has("MY-KERNEL"));
    construct(&m.file, "my-kernel", s, m.log);
    EXPECT_EQ(registrations("mykernel"), 1);
    const auto meta = kernels::kernel_plugin_metadata("My-Kernel");
    EXPECT_EQ(meta.kind, plugin::kernel);
    EXPECT_EQ(meta.id, "geometry_kernel_My-Kernel");
}

TEST(kernel_registry, a_hybrid_name_takes_the_longest_kernel_names_in_turn) {
    const auto folders = kernel_folders();
    model m("IFC4X3_TEST");
    settings s;
    auto k = construct(&m.file, "HYBRID-alpha-x-beta", s, m.log);
    auto* hybrid = dynamic_cast<hybrid_kernel*>(k.get());
    ASSERT_NE(hybrid, nullptr);
    EXPECT_EQ(hybrid->backend_id(), "HYBRID-alpha-x-beta");
    const auto& parts = hybrid->components();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->backend_id(), "alpha-x");
    EXPECT_EQ(parts[1]->backend_id(), "beta");
    EXPECT_TRUE(parts[0]->first_in_chain);
    EXPECT_FALSE(parts[0]->last_in_chain);
    EXPECT_FALSE(parts[1]->first_in_chain);
    EXPECT_TRUE(parts[1]->last_in_chain);

    // The split is remembered: no plug-in runs its entry point again.
    const int alpha = registrations("alpha");
    const int beta = registrations("beta");
    auto again = construct(&m.file, "hybrid-ALPHA-X-BETA", s, m.log);
    EXPECT_EQ(again->backend_id(), "hybrid-ALPHA-X-BETA");
    EXPECT_EQ(registrations("alpha"), alpha);
    EXPECT_EQ(registrations("beta"), beta);
}

TEST(kernel_registry, malformed_names) {
    const auto folders = kernel_folders();
    model m("IFC4X3_TEST");
    settings s;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hybrid", "No geometry kernel registered for hybrid"},
        {"hybridx", "No geometry kernel registered for hybridx"},
        {"Unknown", "No geometry kernel registered for Unknown"},
        {"hybrid-", "Invalid hybrid kernel; no match for prefix of "},
        {"hybrid-beta--alpha", "Invalid hybrid kernel; no match for prefix of -alpha"},
        {"hybrid-betax", "Invalid hybrid kernel hybrid-betax"},
        {"hybrid-gamma", "Invalid hybrid kernel; no match for prefix of gamma"},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_EQ(error_text([&, &name = name] { construct(&m.file, name, s, m.log); }), text) << name;
    }
}

// A plain kernel is made without a model; a hybrid one, which reads openings through the model's
// mapping, is refused, by name and when constructed directly, and the name still works with a model.
TEST(kernel_registry, a_hybrid_kernel_without_a_model_is_refused) {
    const auto folders = kernel_folders();
    settings s;
    buffered_logger log;
    EXPECT_EQ(construct(nullptr, "beta", s, log)->backend_id(), "beta");
    const auto refusal = [](const std::function<void()>& make) {
        try {
            make();
        } catch (const kestrum::exception& e) {
            return std::string(e.what());
        }
        return std::string("no kestrum::exception");
    };
    EXPECT_EQ(refusal([&] { construct(nullptr, "hybrid-alpha-x-beta", s, log); }), "A hybrid kernel needs a model");
    EXPECT_EQ(refusal([&] { hybrid_kernel("hybrid-none", nullptr, s, {}, log); }), "A hybrid kernel needs a model");
    model m("IFC4X3_TEST");
    EXPECT_EQ(construct(&m.file, "hybrid-alpha-x-beta", s, m.log)->backend_id(), "hybrid-alpha-x-beta");
}

// Beside healthy kernel plug-ins, one whose entry point throws: it is passed over for every name it
// cannot serve, and its failure is what a name fails with only where that plug-in could have been
// the kernel asked for. Its entry point runs once, and without a model, a hybrid name runs no plug-in
// at all.
TEST(kernel_registry, a_plugin_whose_entry_point_throws_fails_only_the_names_it_could_serve) {
    const kestrum::test::temp_directory folder;
    const auto runs = folder.path() / "entry point runs";
    ASSERT_EQ(setenv("KESTRUM_TEST_MARKER", runs.c_str(), 1), 0);
    const search_folders folders({test_plugins("kernels"), test_plugins("kernel_broken"), test_plugins("mappings")});
    settings s;
    buffered_logger log;
    EXPECT_EQ(error_text([&] { construct(nullptr, "hybrid-alpha-beta", s, log); }), "A hybrid kernel needs a model");
    EXPECT_FALSE(std::filesystem::exists(runs));

    const std::string refused = "The broken kernel plug-in cannot register";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hybrid-alpha-beta", "hybrid-alpha-beta"},
        {"Hybrid-Beta-Alpha-X", "Hybrid-Beta-Alpha-X"},
        {"hybrid-alpha-gamma", "Invalid hybrid kernel; no match for prefix of gamma"},
        {"hybrid-alpha-broken", refused},
        {"hybrid-bro-ken-beta", refused},
        {"broken", refused},
    };
    model m("IFC4X3_TEST");
    // The kernel's backend name, or what the construction threw.
    const auto outcome_of = [&](const std::string& name) {
        try {
            return std::string(construct(&m.file, name, s, m.log)->backend_id());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    for (const auto& [name, outcome] : cases) {
        EXPECT_EQ(outcome_of(name), outcome) << name;
    }
    // Its entry point ran once, its failure remembered for every later construction.
    std::ifstream lines(runs);
    EXPECT_EQ(std::count(std::istreambuf_iterator<char>(lines), std::istreambuf_iterator<char>(), '\n'), 1);
    unsetenv("KESTRUM_TEST_MARKER");
}

TEST(kernel_registry, a_name_that_is_a_path_never_reaches_the_file_system) {
    const kestrum::test::temp_directory folder;
    const auto root = folder.path();
    std::filesystem::create_directory(root / "kestrum_geometry_kernel_x");
    std::filesystem::copy_file(test_plugins("kernel_escape") + "/kestrum_test_evil.so", root / "evil.so");
    const auto marker = root / "marker";
    ASSERT_EQ(setenv("KESTRUM_TEST_MARKER", marker.c_str(), 1), 0);
    const search_folders folders({root.string()});
    model m("IFC4X3_TEST");
    settings s;
    for (const std::string& name : std::vector<std::string>{"x/../evil", "X\\..\\evil", std::string("x\0", 2)}) {
        EXPECT_EQ(error_text([&] { construct(&m.file, name, s, m.log); }),
                  std::string(("No geometry kernel registered for " + name).c_str()));
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    unsetenv("KESTRUM_TEST_MARKER");
}

TEST(kernel_registry, a_failed_hybrid_construction_is_not_remembered) {
    const auto folders = kernel_folders();
    settings s;
    bool explode = true;
    kernel_registry_instance().bind({"fragile", false},
                                    [&](kestrum::file*, settings& st, kestrum::logger& log) -> kernels::abstract_kernel* {
                                        if (explode) {
                                            throw std::runtime_error("fragile refused");
                                        }
                                        return new test_kernel("fragile", st, log, {});
                                    },
                                    plugin::module());
    model m("IFC4X3_TEST");
    EXPECT_EQ(error_text([&] { construct(&m.file, "hybrid-beta-fragile", s, m.log); }), "fragile refused");
    explode = false;
    // A mapping that cannot be made fails the construction as well.
    model unmapped("NO_SUCH_MAPPING");
    EXPECT_EQ(error_text([&] { construct(&unmapped.file, "hybrid-beta-fragile", s, m.log); }),
              "No geometry mapping registered for no_such_mapping");
    // Parsed again: a kernel named by the whole rest is now the longest match, where a remembered
    // split would still give beta and fragile; and the lock is free. Beta's plug-in, loaded for the
    // first parse, does not register again.
    kernel_registry_instance().bind({"beta-fragile", false},
                                    [](kestrum::file*, settings& st, kestrum::logger& log) {
                                        return new test_kernel("beta-fragile", st, log, {});
                                    },
                                    plugin::module());
    const int beta = registrations("beta");
    auto k = construct(&m.file, "hybrid-beta-fragile", s, m.log);
    EXPECT_EQ(registrations("beta"), beta);
    EXPECT_EQ(k->backend_id(), "hybrid-beta-fragile");
    auto* hybrid = dynamic_cast<hybrid_kernel*>(k.get());
    ASSERT_NE(hybrid, nullptr);
    ASSERT_EQ(hybrid->components().size(), 1u);
    EXPECT_EQ(hybrid->components()[0]->backend_id(), "beta-fragile");
}

TEST(kernel_registry, kernels_are_listed_by_key_and_rebinding_replaces) {
    kernels::kernel_registry registry;
    const auto factory = [](const std::string& name) {
        return [name](kestrum::file*, settings& st, kestrum::logger& log) {
            return new test_kernel(name, st, log, {});
        };
    };
    registry.bind({"Zeta", true}, factory("zeta"), plugin::module());
    registry.bind({"eta", false}, factory("eta"), plugin::module());
    registry.bind({"ZETA", false}, factory("zeta again"), plugin::module());
    const auto infos = registry.kernels();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0].name, "eta");
    EXPECT_EQ(infos[1].name, "ZETA");
    EXPECT_FALSE(infos[1].flag);
    settings s;
    kestrum::logger log;
    EXPECT_EQ(registry.create("zeta", nullptr, s, log)->backend_id(), "zeta again");
    EXPECT_EQ(error_text([&] { registry.create("Nope", nullptr, s, log); }), "No geometry kernel registered for Nope");
}

TEST(kernel_registry, loading_every_plugin_binds_every_kernel) {
    const auto folders = kernel_folders();
    kernels::kernel_registry registry;
    kernels::load_kernel_plugins(registry);
    std::vector<std::string> names;
    for (const auto& info : registry.kernels()) {
        names.push_back(info.name);
        EXPECT_TRUE(info.flag);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"alpha", "alpha-x", "beta", "my-kernel"}));
}

// A plug-in whose entry point constructs kernels, its own by name and a hybrid name beginning with
// it, while a hybrid name being parsed loads it: the entry point runs once, and no construction waits
// on the parse that loads it.
TEST(kernel_registry, an_entry_point_that_constructs_kernels_runs_once) {
    const search_folders folders({test_plugins("kernels"), test_plugins("kernel_reentry"), test_plugins("mappings")});
    model m("IFC4X3_TEST");
    const std::string made = kestrum::test::without_hanging("constructing hybrid-reentrant-beta", [&] {
        settings s;
        return std::string(construct(&m.file, "hybrid-reentrant-beta", s, m.log)->backend_id());
    });
    EXPECT_EQ(made, "hybrid-reentrant-beta");
    const std::string plugin = test_plugins("kernel_reentry") + "/kestrum_geometry_kernel_reentrant.so";
    EXPECT_EQ(plugin_registrations(plugin, "kestrum_test_kernel_registrations"), 1);
    auto* outcome = loaded_plugin_function<const char*()>(plugin, "kestrum_test_kernel_reentry_outcome");
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(std::string(outcome()), "reentrant; Invalid hybrid kernel; no match for prefix of nosuch");
}

} // namespace
} // namespace kestrum::geom::test
