/*
 * Checks how tree names are matched to factories and how plug-ins supply them. Most tests fill a
 * registry of their own, so bindings do not carry over between them, while construct() takes no
 * registry and works on the process-wide one. Folders of test plug-ins, or planted files that
 * record being loaded, decide what a load can find.
 */
#include "kestrum/tree_registry.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/turkish_locale.h"
#include "geometry/kernel/kernel_fixture.h"
#include "geometry/registries/planted_plugins.h"
#include "kestrum/exception.h"

#include <gtest/gtest.h>

namespace kestrum::geom::test {
namespace {

using trees::construct;
using trees::load_tree_plugin;
using trees::load_tree_plugins;
using trees::tree_registry;

// Reports the name it was built with, which tells a test whose factory ran.
class named_tree : public tree {
public:
    explicit named_tree(std::string name) : name_(std::move(name)) {}
    std::string backend_name() const override { return name_; }

private:
    std::string name_;
};

tree_registry::factory_function making_tree(const std::string& name) {
    return [name] { return new named_tree(name); };
}

TEST(tree_registry, names_are_keyed_by_ascii_lower_case_and_keep_their_spelling) {
    const turkish_global_locale turkish;
    tree_registry registry;
    registry.bind({"RTree"}, making_tree("first"), plugin::module());
    EXPECT_TRUE(registry.has("rtree"));
    EXPECT_TRUE(registry.has("RTREE"));
    registry.bind({"Index"}, making_tree("index"), plugin::module());
    EXPECT_TRUE(registry.has("INDEX"));
    EXPECT_EQ(registry.create("iNDEX")->backend_name(), "index");
    ASSERT_EQ(registry.trees().size(), 2u);
    // Entries come in key order, not binding order: "index" sorts before "rtree" although RTree
    // was bound first.
    EXPECT_EQ(registry.trees()[1].name, "RTree");

    // Binding a name that differs only in case replaces both the factory and the kept spelling,
    // and adds no entry.
    registry.bind({"RTREE"}, making_tree("second"), plugin::module());
    EXPECT_EQ(registry.create("rtree")->backend_name(), "second");
    EXPECT_EQ(registry.trees()[1].name, "RTREE");

    // An empty factory is accepted when bound; the failure comes only when create() calls it.
    registry.bind({"empty"}, {}, plugin::module());
    EXPECT_THROW(registry.create("empty"), std::bad_function_call);
}

TEST(tree_registry, a_dotted_name_loads_its_plugin_under_underscores) {
    const search_folders folders({test_plugins("trees")});
    const auto meta = trees::tree_plugin_metadata("My.Tree");
    EXPECT_EQ(meta.kind, plugin::tree);
    EXPECT_EQ(meta.id, "geometry_tree_my_tree");
    EXPECT_EQ(meta.schema, "");
    EXPECT_EQ(meta.format, "");

    const auto t = construct("My.Tree");
    EXPECT_EQ(t->backend_name(), "My.Tree");
    EXPECT_TRUE(trees::tree_registry_instance().has("my.tree"));

    tree_registry registry;
    // The request's spelling does not matter: the entry carries the one the plug-in bound,
    // My.Tree.
    EXPECT_TRUE(load_tree_plugin(registry, "MY.TREE"));
    ASSERT_EQ(registry.trees().size(), 1u);
    EXPECT_EQ(registry.trees()[0].name, "My.Tree");
    EXPECT_FALSE(load_tree_plugin(registry, "absent"));
}

TEST(tree_registry, a_plugin_must_report_exactly_its_identifier) {
    const search_folders folders({test_plugins("trees_wrong_id")});
    tree_registry registry;
    EXPECT_FALSE(load_tree_plugin(registry, "My.Tree"));
    EXPECT_FALSE(registry.has("My.Tree"));
    // Loading every plug-in checks no identifier.
    load_tree_plugins(registry);
    EXPECT_TRUE(registry.has("My.Tree"));
}

TEST(tree_registry, a_plugin_binding_another_name_leaves_the_name_unknown) {
    const search_folders folders({test_plugins("trees")});
    tree_registry registry;
    // The load takes effect, as "another" is now bound, but the result tells whether the requested
    // name is known afterwards.
    EXPECT_FALSE(load_tree_plugin(registry, "other"));
    EXPECT_TRUE(registry.has("another"));
    EXPECT_EQ(error_text([] { construct("Other"); }), "No geometry tree registered for Other");
}

TEST(tree_registry, creating_never_loads) {
    const planted_plugins planted({"kestrum_geometry_tree_nope.so"}, {});
    tree_registry registry;
    EXPECT_FALSE(registry.has("Nope"));
    EXPECT_EQ(error_text([&] { registry.create("Nope"); }), "No geometry tree registered for Nope");
    EXPECT_FALSE(planted.loaded());
}

TEST(tree_registry, loader_errors_propagate) {
    const search_folders folders({test_plugins("trees_broken")});
    tree_registry registry;
    const std::string loading = error_text([&] { load_tree_plugin(registry, "broken"); });
    // This proves that something was thrown; otherwise the comparisons below could agree on "no
    // exception".
    EXPECT_NE(loading, "no exception");
    EXPECT_EQ(error_text([] { construct("broken"); }), loading);
    EXPECT_EQ(error_text([&] { load_tree_plugins(registry); }), loading);
}

TEST(tree_registry, a_name_that_is_a_path_never_reaches_the_file_system) {
    const planted_plugins planted(planted_files("geometry_tree_"), {});
    tree_registry registry;
    for (const auto& name : escaping_names()) {
        EXPECT_FALSE(load_tree_plugin(registry, name));
        // The message, like every what(), ends at a NUL.
        EXPECT_EQ(error_text([&] { construct(name); }), ("No geometry tree registered for " + name).c_str());
    }
    // Checked after the loop, so it covers both the direct loads and those construct() might try.
    EXPECT_FALSE(planted.loaded());
}

TEST(tree_registry, every_tree_plugin_binds_its_tree) {
    const search_folders folders({test_plugins("trees")});
    tree_registry registry;
    load_tree_plugins(registry);
    std::vector<std::string> names;
    for (const auto& info : registry.trees()) {
        names.push_back(info.name);
    }
    // Order follows the lower-cased keys; by plain byte order the capitals would come before
    // "aabb".
    EXPECT_EQ(names, (std::vector<std::string>{"aabb", "Another", "My.Tree"}));
}

} // namespace
} // namespace kestrum::geom::test
