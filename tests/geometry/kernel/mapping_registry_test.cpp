/*
 * Exercises the lookup that turns a file's schema name into a geometry mapping, loading a plug-in
 * from the search folders when none is bound yet. Some tests use the process-wide registry, whose
 * bindings last from test to test, while others make a registry of their own to start without
 * bindings. Constructed mappings belong to the caller, which deletes them or holds them in a
 * unique_ptr.
 */
#include "kestrum/mapping_registry.h"

#include "geometry/conversion/error_text.h"
#include "geometry/kernel/kernel_fixture.h"
#include "geometry/kernel/plugin_probe.h"
#include "kestrum/exception.h"
#include "plugins/mappings/test_mapping.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace kestrum::geom::test {
namespace {

using impl::mapping_implementations;
using impl::mapping_registry_instance;

const std::string test_mapping_plugin = test_plugins("mappings") + "/kestrum_geometry_mapping_ifc4x3_test.so";

// Lowers ASCII letters only, whatever the locale; slashes, digits and NUL bytes pass through.
// IFC4X3_TEST gives ifc4x3_test, the form the error messages use.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// The probe is reached through a function of the loaded plug-in, so a mapping of that plug-in must
// have been constructed in this process first; otherwise the lookup finds nothing and this throws.
mapping_probe& mapping_registry_plugin_probe() {
    auto* probe = loaded_plugin_function<mapping_probe*()>(test_mapping_plugin, "kestrum_test_mapping_probe");
    if (!probe) {
        throw std::runtime_error("the test mapping plug-in is not loaded");
    }
    return *probe();
}

TEST(mapping_registry, loads_the_plugin_of_a_schema_on_first_use_and_keeps_it) {
    const search_folders folders({test_plugins("mappings")});
    model m("IFC4X3_TEST");
    settings s;
    std::unique_ptr<abstract_mapping> first(mapping_registry_instance().construct(&m.file, s, m.log));
    // A second construction gives a new mapping object but, as the count below checks, does not
    // run the plug-in's registration again.
    std::unique_ptr<abstract_mapping> second(mapping_implementations().construct(&m.file, s, m.log));
    EXPECT_NE(first.get(), second.get());
    EXPECT_TRUE(mapping_registry_instance().has("Ifc4x3_Test"));
    EXPECT_EQ(plugin_registrations(test_mapping_plugin, "kestrum_test_mapping_registrations"), 1);
    EXPECT_TRUE(first->single_threaded);
}

TEST(mapping_registry, a_plugin_naming_another_schema_is_loaded_but_not_registered) {
    // A model of the real schema: a made-up schema of its name would stay registered under that name,
    // and every later file of the process naming it would be read with the made-up one.
    buffered_logger log;
    kestrum::file file(schema_by_name("IFC4X3_ADD2"), filetype::spf, "", log);
    const search_folders folders({test_plugins("mappings")});
    // A registry of its own: tests run earlier in the process may have registered the stand-in
    // mapping of this schema in the process-wide one.
    impl::mapping_registry registry;
    settings s;
    // A plug-in file bears the name of this schema, yet its mapping is refused, so construct
    // throws and the delete is never reached.
    EXPECT_EQ(error_text([&] { delete registry.construct(&file, s, log); }),
              "No geometry mapping registered for ifc4x3_add2");
    EXPECT_FALSE(registry.has("IFC4X3_ADD2"));
    EXPECT_FALSE(registry.has("IFC2X3"));
    EXPECT_EQ(plugin_registrations(test_plugins("mappings") + "/kestrum_geometry_mapping_ifc4x3_add2.so",
                                   "kestrum_test_mapping_registrations"),
              0);
    // Files of that schema that later tests read are still read with the real one.
    EXPECT_NO_THROW(schema_by_name("IFC4X3_ADD2")->declaration_by_name("IfcBuildingElementProxy"));
}

TEST(mapping_registry, names_that_are_paths_are_never_looked_up) {
    const search_folders folders({test_plugins("mappings")});
    // The explicit length 13 keeps the embedded NUL: 11 characters of IFC4X3_TEST, the NUL and the
    // x. Without it the string would end at the NUL and be the plain name, for which a mapping
    // exists.
    for (const std::string& name : std::vector<std::string>{"x/../ifc4x3_test", "x\\ifc4x3_test", std::string("IFC4X3_TEST\0x", 13)}) {
        model m(name);
        settings s;
        EXPECT_EQ(error_text([&] { delete mapping_registry_instance().construct(&m.file, s, m.log); }),
                  // The message is a C string: it ends at a NUL.
                  std::string(("No geometry mapping registered for " + lower(name)).c_str()));
    }
}

TEST(mapping_registry, a_second_bind_wins) {
    model m("Twice_Bound");
    settings s;
    mapping_probe probe;
    std::string made;
    mapping_implementations().bind("TWICE_BOUND", [&](kestrum::file*, settings& st, kestrum::logger&) {
        made = "first";
        return new test_mapping(st, probe);
    });
    // The same name in other letter case replaces the first binding, and the model's own spelling,
    // Twice_Bound, finds it too.
    mapping_implementations().bind("twice_bound", [&](kestrum::file*, settings& st, kestrum::logger&) {
        made = "second";
        return new test_mapping(st, probe);
    });
    delete mapping_implementations().construct(&m.file, s, m.log);
    EXPECT_EQ(made, "second");
}

TEST(mapping_registry, a_failing_settings_initialisation_is_reported_and_the_mapping_returned) {
    const search_folders folders({test_plugins("mappings")});
    model m("IFC4X3_TEST");
    settings s;
    // Constructing once loads the plug-in, without which the probe on the next line cannot be
    // reached.
    delete mapping_registry_instance().construct(&m.file, s, m.log);
    mapping_registry_plugin_probe().fail_settings = true;
    buffered_logger log;
    std::unique_ptr<abstract_mapping> mapping(mapping_registry_instance().construct(&m.file, s, log));
    // Reset before the assertions, since a failing ASSERT_EQ returns from the test and would leave
    // the flag set for later tests.
    mapping_registry_plugin_probe().fail_settings = false;
    EXPECT_NE(mapping, nullptr);
    const auto logged = messages(log);
    // The plug-in's reason comes first, then the general report.
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0].code, "GEO400");
    EXPECT_EQ(logged[0].text, "Test mapping settings refused");
    EXPECT_EQ(logged[1].code, "GEO401");
    EXPECT_EQ(logged[1].text, "Unable to initialize conversion settings");
}

TEST(mapping_registry, a_mapping_without_a_model_is_refused) {
    settings s;
    buffered_logger log;
    impl::mapping_registry registry;
    // The first registry has no bindings at all, yet the expected message is about the model and
    // not about a missing mapping, so the null check has to come before the lookup by name.
    const std::vector<std::function<abstract_mapping*()>> constructions = {
        [&] { return registry.construct(nullptr, s, log); },
        [&] { return mapping_implementations().construct(nullptr, s, log); },
    };
    for (const auto& construct : constructions) {
        try {
            delete construct();
            ADD_FAILURE() << "a mapping was made without a model";
        } catch (const kestrum::exception& e) {
            EXPECT_STREQ(e.what(), "A mapping needs a model");
        }
    }
}

TEST(mapping_registry, plugin_metadata) {
    // A name in mixed case comes out lower-case in the id and upper-case in the schema.
    const auto meta = impl::mapping_plugin_metadata("Ifc4x3_Add2");
    EXPECT_EQ(meta.kind, plugin::mapping);
    EXPECT_EQ(meta.id, "geometry_mapping_ifc4x3_add2");
    EXPECT_EQ(meta.schema, "IFC4X3_ADD2");
    EXPECT_TRUE(meta.format.empty());
    EXPECT_STREQ(impl::mapping_plugin_registration_symbol(), "kestrum_register_mapping_plugin_v1");
}

TEST(mapping_registry, loading_every_plugin_binds_without_a_schema_check) {
    const search_folders folders({test_plugins("mappings")});
    impl::mapping_registry registry;
    impl::load_mapping_plugins(registry);
    EXPECT_TRUE(registry.has("IFC4X3_TEST"));
    // construct refuses this plug-in because it names another schema; loading every plug-in binds
    // it without that comparison.
    EXPECT_TRUE(registry.has("ifc4x3_add2"));
}

} // namespace
} // namespace kestrum::geom::test
