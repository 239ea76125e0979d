/*
 * Checks how geometry writers are bound, found by file extension, configured and loaded from
 * plug-ins. An extension is brought into key form first, then looked up among the bound entries,
 * and a miss goes on to the plug-in named after it. Marks in the created writers tell which entry
 * answered. Since lookups may open libraries, each test that uses a registry first sets up its
 * search folder, empty, planted or filled with test plug-ins.
 */
#include "kestrum/geometry_serializer_registry.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/turkish_locale.h"
#include "geometry/kernel/kernel_fixture.h"
#include "geometry/registries/planted_plugins.h"
#include "geometry/registries/root_log.h"

#include <gtest/gtest.h>

namespace kestrum::geom::test {
namespace {

using serializers::geometry_serializer_context;
using serializers::geometry_serializer_info;
using serializers::geometry_serializer_registry;

class geometry_serializer_registry_marked_writer : public geometry_serializer {
public:
    explicit geometry_serializer_registry_marked_writer(std::string mark) : mark(std::move(mark)) {}
    void write(const element&) override {}
    void finalize() override {}
    std::string mark;
};

// The mark is copied into the function, which may therefore outlive the argument; the context has
// no influence on the writer made.
geometry_serializer_registry::create_function geometry_serializer_registry_making(const std::string& mark) {
    return [mark](const geometry_serializer_context&) { return std::make_shared<geometry_serializer_registry_marked_writer>(mark); };
}

// Sets nothing but name and extensions, so the other fields show either their defaults or what
// bind() makes of them.
geometry_serializer_info named(const std::string& name, const std::vector<std::string>& extensions = {}) {
    geometry_serializer_info info;
    info.name = name;
    info.extensions = extensions;
    return info;
}

std::vector<std::string> names_of(const std::vector<geometry_serializer_info>& infos) {
    std::vector<std::string> names;
    for (const auto& info : infos) {
        names.push_back(info.name);
    }
    return names;
}

TEST(geometry_serializer_registry, extensions_in_key_form) {
    // The key has a leading dot, the reverse of the document formats: "OBJ" gains one and ".obj"
    // keeps its own. Empty input stays empty, and a lone dot stays as it is.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"OBJ", ".obj"}, {".obj", ".obj"}, {".OBJ", ".obj"}, {"", ""}, {".", "."}, {"tar.GZ", ".tar.gz"}};
    for (const auto& [extension, key] : keys) {
        EXPECT_EQ(serializers::geometry_serializer_key(extension), key) << extension;
    }
    // The dot of the key is left out of plug-in names and of the format in the metadata. An empty
    // extension leaves the bare prefix, which names no writer.
    EXPECT_EQ(serializers::geometry_serializer_plugin_prefix("OBJ"), "geometry_obj");
    EXPECT_EQ(serializers::geometry_serializer_plugin_prefix(""), "geometry_");
    const auto meta = serializers::geometry_serializer_plugin_metadata("OBJ");
    EXPECT_EQ(meta.kind, plugin::geometry_serializer);
    EXPECT_EQ(meta.id, "geometry_obj");
    EXPECT_EQ(meta.schema, "");
    EXPECT_EQ(meta.format, "obj");
}

TEST(geometry_serializer_registry, a_name_without_extensions_is_its_own_extension) {
    const turkish_global_locale turkish;
    const planted_plugins none({}, {});
    geometry_serializer_registry registry;
    registry.bind(named("OBJ"), geometry_serializer_registry_making("obj"), {}, plugin::module());
    for (const std::string extension : {"obj", ".OBJ", "OBJ"}) {
        EXPECT_TRUE(registry.has(extension)) << extension;
    }
    const auto* info = registry.find("obj");
    ASSERT_NE(info, nullptr);
    // The name is lower-cased, while the display name and the description, which were not given,
    // keep the spelling "OBJ".
    EXPECT_EQ(info->name, "obj");
    EXPECT_EQ(info->display_name, "OBJ");
    EXPECT_EQ(info->description, "OBJ");
    EXPECT_EQ(info->extensions, std::vector<std::string>{".obj"});
    EXPECT_EQ(info->flags, (std::array<bool, 6>{false, false, false, true, false, false}));

    // The capital "I" matters under the Turkish locale, where it would become a dotless "ı" and
    // neither ".igs" nor ".iges" would be found. The extensions keep the order in which they were
    // given.
    registry.bind(named("IGES", {"IGS", ".IGES"}), geometry_serializer_registry_making("iges"), {}, plugin::module());
    EXPECT_EQ(registry.find(".igs")->name, "iges");
    EXPECT_EQ(registry.find("iges")->extensions, (std::vector<std::string>{".igs", ".iges"}));

    // Without name and extensions nothing is stored.
    registry.bind(named(""), geometry_serializer_registry_making("nothing"), {}, plugin::module());
    // The listing does not follow the order of binding: "obj" was bound first but comes second.
    EXPECT_EQ(names_of(registry.serializers()), (std::vector<std::string>{"iges", "obj"}));
}

TEST(geometry_serializer_registry, one_serializer_under_several_extensions_is_listed_once) {
    const planted_plugins none({}, {});
    geometry_serializer_registry registry;
    registry.bind(named("gltf", {"GLB", ".gltf"}), geometry_serializer_registry_making("first"), {}, plugin::module());
    const auto* glb = registry.find(".glb");
    ASSERT_NE(glb, nullptr);
    // The same address shows that both extensions lead to one stored description, not to two equal
    // copies. The pointer is not used after the next bind(), which takes over one of its
    // extensions.
    EXPECT_EQ(glb, registry.find("GLTF"));
    EXPECT_EQ(glb->extensions, (std::vector<std::string>{".glb", ".gltf"}));
    EXPECT_EQ(names_of(registry.serializers()), std::vector<std::string>{"gltf"});

    // A later binding takes over an extension, whereas a document format keeps its first entry.
    // Here ".glb" moves to "second" while ".gltf" stays with "first", so both writers remain
    // listed.
    registry.bind(named("binary", {".glb"}), geometry_serializer_registry_making("second"), {}, plugin::module());
    geometry_serializer_context context;
    EXPECT_EQ(dynamic_cast<geometry_serializer_registry_marked_writer&>(*registry.create("glb", context)).mark, "second");
    EXPECT_EQ(dynamic_cast<geometry_serializer_registry_marked_writer&>(*registry.create(".gltf", context)).mark, "first");
    EXPECT_EQ(names_of(registry.serializers()), (std::vector<std::string>{"binary", "gltf"}));
}

TEST(geometry_serializer_registry, configuring_calls_the_configure_function_when_there_is_one) {
    const planted_plugins none({}, {});
    geometry_serializer_registry registry;
    registry.bind(named("plain"), geometry_serializer_registry_making("plain"), {}, plugin::module());
    registry.bind(named("set"), geometry_serializer_registry_making("set"), [](geometry_serializer_context& c) { c.output = "configured"; },
                  plugin::module());
    geometry_serializer_context context;
    context.output = "given";
    // Without a configure function the call succeeds and leaves the context as it was.
    registry.configure("plain", context);
    EXPECT_EQ(context.output, "given");
    registry.configure(".SET", context);
    EXPECT_EQ(context.output, "configured");

    // bind() accepts an entry without a create function; the failure comes when the empty
    // std::function is called by create().
    registry.bind(named("empty"), {}, {}, plugin::module());
    EXPECT_THROW(registry.create("empty", context), std::bad_function_call);
}

TEST(geometry_serializer_registry, an_unknown_extension_tries_its_plugin) {
    const root_log log;
    const planted_plugins planted({"kestrum_geometry_dae.so"}, {});
    geometry_serializer_registry registry;
    // The planted library is opened as the candidate for this extension but registers no writer,
    // so the result is null and one line is logged. Both are checked before the further lookups
    // below.
    EXPECT_EQ(registry.find("dae"), nullptr);
    EXPECT_TRUE(planted.loaded());
    EXPECT_EQ(log.lines().size(), 1u);
    geometry_serializer_context context;
    EXPECT_FALSE(registry.has(".DAE"));
    EXPECT_EQ(error_text([&] { registry.create("dae", context); }), "No geometry serializer registered for dae");
    EXPECT_EQ(error_text([&] { registry.configure("DAE", context); }), "No geometry serializer registered for DAE");
}

TEST(geometry_serializer_registry, a_plugin_is_loaded_by_its_extension) {
    const root_log log;
    const search_folders folders({test_plugins("broken_serializers"), test_plugins("serializers")});
    geometry_serializer_registry registry;
    // has() loads the plug-in here, unlike in the document registry, where it answers from what is
    // already bound.
    EXPECT_TRUE(registry.has("OBJ"));
    const auto* info = registry.find(".obj");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->description, "Wavefront OBJ");
    EXPECT_EQ(info->extensions, std::vector<std::string>{".obj"});
    // The broken file came first, and was logged and skipped.
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(geometry_serializer_registry, listing_loads_every_geometry_plugin_and_keeps_the_writers) {
    // The folders of trees, kernels and mappings are searched as well, to show that plug-ins of
    // other kinds do not end up in the listing.
    const search_folders folders({test_plugins("serializers"), test_plugins("trees"), test_plugins("kernels"),
                                  test_plugins("mappings")});
    geometry_serializer_registry registry;
    registry.bind(named("step"), geometry_serializer_registry_making("step"), {}, plugin::module());
    // The bound writer comes before the one from the plug-in, although "obj" would sort first.
    EXPECT_EQ(names_of(registry.serializers()), (std::vector<std::string>{"step", "obj"}));

    geometry_serializer_registry loaded;
    serializers::load_geometry_serializer_plugins(loaded);
    EXPECT_EQ(names_of(loaded.serializers()), std::vector<std::string>{"obj"});
}

TEST(geometry_serializer_registry, registration_failures_propagate) {
    const search_folders folders({test_plugins("serializers_bad")});
    geometry_serializer_registry registry;
    // Even a plain question can throw: has() runs the registration of the plug-in, and its
    // exception is passed on and not turned into false.
    EXPECT_EQ(error_text([&] { registry.has("refusing"); }), "registration refused");
    EXPECT_EQ(error_text([&] { serializers::load_geometry_serializer_plugins(registry); }), "registration refused");
    EXPECT_EQ(error_text([&] { registry.serializers(); }), "registration refused");
}

TEST(geometry_serializer_registry, names_that_are_paths_never_reach_the_file_system) {
    const root_log log;
    std::vector<std::string> files = planted_files("geometry_");
    // The file that an empty extension would lead to, planted so that opening it would leave the
    // marker.
    files.push_back("kestrum_geometry_.so");
    const planted_plugins planted(files, {});
    geometry_serializer_registry registry;
    geometry_serializer_context context;
    for (const auto& name : escaping_names()) {
        EXPECT_FALSE(registry.has(name));
        // c_str() ends the expected text at the NUL inside one of the names, where a message
        // handed over as a C string ends too.
        EXPECT_EQ(error_text([&] { registry.create(name, context); }),
                  ("No geometry serializer registered for " + name).c_str());
    }
    // The key "." is not empty, but without its dot nothing is left to name a plug-in, so it is
    // refused like "".
    for (const std::string empty : {"", "."}) {
        EXPECT_FALSE(serializers::load_geometry_serializer_plugin(registry, empty));
        EXPECT_EQ(registry.find(empty), nullptr);
    }
    // No marker and no log line together mean that the names were turned down before a library was
    // opened; a refused library would have been logged.
    EXPECT_FALSE(planted.loaded());
    EXPECT_TRUE(log.lines().empty());
}

} // namespace
} // namespace kestrum::geom::test
