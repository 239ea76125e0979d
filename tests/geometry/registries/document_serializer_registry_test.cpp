/*
 * Checks how document writers are bound, selected by format and schema, and loaded from plug-ins
 * on demand. Factories bound here make writers that carry a mark, so the mark of a created writer
 * tells which entry was chosen; for writers from test plug-ins, the text they put out tells it
 * instead. Registries are local to a test, while the search folders and the captured log come from
 * objects that have to be alive before the first lookup, because a lookup may open files. The last
 * test leaves the registry aside and checks the order of the searched directories.
 */
#include "kestrum/document_serializer_registry.h"

#include "geometry/conversion/error_text.h"
#include "geometry/conversion/turkish_locale.h"
#include "geometry/kernel/kernel_fixture.h"
#include "geometry/registries/planted_plugins.h"
#include "geometry/registries/root_log.h"
#include "registries/serializer_plugins.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

namespace kestrum::geom::test {
namespace {

using serializers::document_serializer_context;
using serializers::document_serializer_info;
using serializers::document_serializer_registry;

// A writer that only remembers who made it.
class marked_writer : public serializer {
public:
    explicit marked_writer(std::string mark) : mark(std::move(mark)) {}
    void finalize() override {}
    std::string mark;
};

// The mark is captured by value, so the factory may outlive the string passed in. The context is
// ignored: only the choice of the factory shows in the result.
document_serializer_registry::factory_function making(const std::string& mark) {
    return [mark](const document_serializer_context&) { return std::make_shared<marked_writer>(mark); };
}

// The cast is to a reference, so a writer of another type, such as one from a plug-in, throws
// std::bad_cast instead of giving a wrong mark.
std::string mark_of(const std::shared_ptr<serializer>& s) { return dynamic_cast<marked_writer&>(*s).mark; }

// What a plug-in's writer puts out for the context.
std::string written_by(const document_serializer_registry& registry, const std::string& format,
                       document_serializer_context context) {
    std::ostringstream out;
    // The context is a copy, so the caller's keeps its own output. The writer is created and
    // finalized while `out` is alive, and the text is read afterwards.
    context.output = &out;
    registry.create(format, context)->finalize();
    return out.str();
}

// No plug-in folder with anything in it.
class no_plugins {
public:
    no_plugins() : folders_({folder_.path().string()}) {}

private:
    // Declared before `folders_`, whose initializer reads its path: members are initialized in
    // order of declaration.
    kestrum::test::temp_directory folder_;
    search_folders folders_;
};

TEST(document_serializer_registry, formats_in_key_form) {
    // One leading dot is dropped and the rest lower-cased: "..x" keeps its second dot, and "."
    // becomes the empty key.
    const std::vector<std::pair<std::string, std::string>> keys = {
        {".IFC", "ifc"}, {"ifc", "ifc"}, {"..x", ".x"}, {"", ""}, {".", ""}, {"Ifc.Xml", "ifc.xml"}};
    for (const auto& [format, key] : keys) {
        EXPECT_EQ(serializers::document_serializer_key(format), key) << format;
    }
    const auto meta = serializers::document_serializer_plugin_metadata(".IFC", "ifc4");
    EXPECT_EQ(meta.kind, plugin::document_serializer);
    // The id joins the format key and the schema in lower case, while the schema field is in upper
    // case. Without a schema the id ends after the format, as the last check shows.
    EXPECT_EQ(meta.id, "document_ifc_ifc4");
    EXPECT_EQ(meta.schema, "IFC4");
    EXPECT_EQ(meta.format, "ifc");
    EXPECT_EQ(serializers::document_serializer_plugin_metadata("ifc", "").id, "document_ifc");
}

TEST(document_serializer_registry, binding_fills_the_names_and_keys_the_format_by_ascii_rules) {
    // Turkish casing pairs "I" with a dotless "ı" and "i" with a dotted "İ", so case conversion by
    // the global locale would break both the key "ifc" and the schema "IFC2X3".
    const turkish_global_locale turkish;
    const no_plugins none;
    document_serializer_registry registry;
    document_serializer_info info;
    // The display name and the description stay empty here, so what is found in them below was
    // filled in by bind().
    info.format = ".IFC";
    info.schema = "ifc2x3";
    info.flags = {false, true, true};
    registry.bind(info, making("a"), plugin::module());
    for (const std::string format : {"ifc", "IFC", ".ifc", ".Ifc"}) {
        EXPECT_TRUE(registry.has(format)) << format;
    }
    EXPECT_FALSE(registry.has("ifcx"));
    const auto* e = registry.find_entry_("IFC", "IFC2X3");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->info.format, "ifc");
    EXPECT_EQ(e->info.display_name, "IFC");
    EXPECT_EQ(e->info.description, "IFC");
    EXPECT_EQ(e->info.schema, "IFC2X3");
    EXPECT_EQ(e->info.flags, (std::array<bool, 3>{false, true, true}));
    // Code bound by the host is described as the plug-in of its format and schema would be.
    EXPECT_EQ(e->module.meta().id, "document_ifc_ifc2x3");
    EXPECT_FALSE(e->module.is_dynamic());

    document_serializer_info named;
    named.format = "step";
    named.display_name = "STEP";
    named.description = "ISO 10303-21";
    registry.bind(named, making("b"), plugin::module());
    EXPECT_EQ(registry.find("step", "")->description, "ISO 10303-21");
    // The default flags differ from those bound above, so the comparison there shows that bind()
    // kept the given flags.
    EXPECT_EQ(document_serializer_info().flags, (std::array<bool, 3>{true, false, false}));
}

TEST(document_serializer_registry, a_schema_of_its_own_before_one_for_any_schema) {
    const no_plugins none;
    document_serializer_registry registry;
    registry.bind({"ifc", "", "", "IFC2X3"}, making("2x3"), plugin::module());
    registry.bind({"ifc", "", "", ""}, making("any"), plugin::module());
    // A second entry for the same format and schema does not replace the first, so this mark must
    // not turn up.
    registry.bind({"ifc", "", "", ""}, making("unreached"), plugin::module());
    // IFC4 has no entry of its own and falls back to the one for any schema. An empty schema takes
    // the entry bound first, here the one for IFC2X3.
    const std::vector<std::pair<std::string, std::string>> selections = {
        {"IFC4", "any"}, {"ifc2x3", "2x3"}, {"", "2x3"}};
    for (const auto& [schema, mark] : selections) {
        EXPECT_EQ(mark_of(registry.create("ifc", {nullptr, schema})), mark) << schema;
    }

    // With the order of binding reversed, an empty schema gives "any", but a named schema still
    // prefers its own entry over the earlier general one.
    document_serializer_registry any_first;
    any_first.bind({"ifc", "", "", ""}, making("any"), plugin::module());
    any_first.bind({"ifc", "", "", "IFC2X3"}, making("2x3"), plugin::module());
    EXPECT_EQ(mark_of(any_first.create("ifc", {})), "any");
    EXPECT_EQ(mark_of(any_first.create("ifc", {nullptr, "IFC2X3"})), "2x3");
}

TEST(document_serializer_registry, a_missing_schema_tries_its_plugin_then_fails) {
    const root_log log;
    const planted_plugins planted({"kestrum_document_ifc_ifc4.so"}, {});
    document_serializer_registry registry;
    registry.bind({"ifc", "", "", "IFC2X3"}, making("2x3"), plugin::module());
    EXPECT_FALSE(registry.has("ifc", "IFC4"));
    EXPECT_EQ(registry.find_entry_("ifc", "IFC4"), nullptr);
    EXPECT_EQ(error_text([&] { registry.create("ifc", {nullptr, "IFC4"}); }),
              "No document serializer registered for ifc and schema IFC4");
    // The message repeats format and schema as the caller wrote them, not in the form used as key.
    EXPECT_EQ(error_text([&] { registry.create(".IFC", {nullptr, "ifc4"}); }),
              "No document serializer registered for .IFC and schema ifc4");
    // The planted file was the candidate: it was opened, refused and logged.
    EXPECT_TRUE(planted.loaded());
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(error_text([&] { registry.create("step", {}); }), "No document serializer registered for step");
}

TEST(document_serializer_registry, a_file_without_schema_in_the_context_names_it) {
    const search_folders folders({test_plugins("serializers")});
    document_serializer_registry registry;
    model test("IFC4X3_TEST");
    // The schema of the file decides which plug-in is loaded, yet the writer still sees the empty
    // schema of the context: the name found is not written back into it.
    EXPECT_EQ(written_by(registry, "ifc", {&test.file, ""}), "document_ifc_ifc4x3_test for ''\n");
    EXPECT_EQ(written_by(registry, "ifc", {&test.file, "ifc4x3_test"}),
              "document_ifc_ifc4x3_test for 'ifc4x3_test'\n");
    model other("OTHER_SCHEMA");
    // The folder also holds a plug-in for any schema, but a miss for a named schema does not load
    // it. Once it is loaded explicitly below, the same request succeeds.
    EXPECT_EQ(error_text([&] { registry.create("ifc", {&other.file, ""}); }),
              "No document serializer registered for ifc and schema OTHER_SCHEMA");
    // Nothing names a schema: the plug-in for any schema is loaded and comes after the first.
    EXPECT_EQ(written_by(registry, "ifc", {}), "document_ifc_ifc4x3_test for ''\n");
    EXPECT_TRUE(serializers::load_document_serializer_plugin(registry, "IFC", ""));
    EXPECT_EQ(written_by(registry, "ifc", {&other.file, ""}), "document_ifc for ''\n");
}

TEST(document_serializer_registry, finding_loads_and_schemas_are_upper_cased_by_ascii_rules) {
    const turkish_global_locale turkish;
    const search_folders folders({test_plugins("serializers")});
    document_serializer_registry registry;
    // has() looks at what is bound and loads nothing; it is find() that brings the plug-in in,
    // after which the same question is answered with true.
    EXPECT_FALSE(registry.has("ifc", "ifc4x3_test"));
    const auto* info = registry.find("IFC", "ifc4x3_test");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->schema, "IFC4X3_TEST");
    EXPECT_EQ(info->display_name, "IFC");
    EXPECT_TRUE(registry.has("ifc", "ifc4x3_test"));
    EXPECT_EQ(registry.find("ifc", "IFC2X3"), nullptr);
}

TEST(document_serializer_registry, a_broken_file_is_logged_once_and_skipped) {
    const root_log log;
    const search_folders folders({test_plugins("broken_serializers"), test_plugins("serializers")});
    document_serializer_registry registry;
    // Both folders offer a library for this format. The first fails to load, and the search goes
    // on to the second instead of giving up.
    EXPECT_EQ(written_by(registry, "ifc", {}), "document_ifc for ''\n");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("{\"level\":\"error\",\"message\":\"", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find("kestrum_document_ifc.so"), std::string::npos) << lines[0];

    const search_folders broken_only({test_plugins("broken_serializers")});
    // A fresh registry has no entry from before, so it has to search again, which adds the second
    // line to the log.
    document_serializer_registry empty;
    EXPECT_EQ(error_text([&] { empty.create("ifc", {}); }), "No document serializer registered for ifc");
    EXPECT_EQ(log.lines().size(), 2u);
}

TEST(document_serializer_registry, registration_failures_propagate) {
    const search_folders folders({test_plugins("serializers_bad")});
    document_serializer_registry registry;
    // Unlike a library that cannot be loaded, a plug-in that fails while registering is not
    // skipped: the exception reaches the caller. Its wording is left open here, so any text but
    // "no exception" will do.
    EXPECT_NE(error_text([&] { serializers::load_document_serializer_plugin(registry, "unbound", ""); }),
              "no exception");
    EXPECT_EQ(error_text([&] { registry.create("refusing", {}); }), "registration refused");
    EXPECT_NE(error_text([&] { serializers::load_document_serializer_plugins(registry); }), "no exception");
    EXPECT_NE(error_text([&] { registry.serializers(); }), "no exception");
}

TEST(document_serializer_registry, listing_names_each_format_and_schema_once_and_changes_nothing) {
    const search_folders folders({test_plugins("serializers"), test_plugins("broken_serializers")});
    const root_log log;
    document_serializer_registry registry;
    registry.bind({"ifc", "", "in process", ""}, making("here"), plugin::module());
    const auto listed = registry.serializers();
    // The bound entry and the plug-in for any schema share format and schema and count once, with
    // the bound one's description kept. The plug-in for IFC4X3_TEST makes the second.
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].description, "in process");
    EXPECT_EQ(listed[1].format, "ifc");
    EXPECT_EQ(listed[1].schema, "IFC4X3_TEST");
    // Had listing added the plug-in to this registry, its entry for the schema would win over the
    // general one and the cast in mark_of() would throw.
    EXPECT_EQ(mark_of(registry.create("ifc", {nullptr, "IFC4X3_TEST"})), "here");
    EXPECT_EQ(log.lines().size(), 1u);

    document_serializer_registry loaded;
    serializers::load_document_serializer_plugins(loaded);
    EXPECT_TRUE(loaded.has("ifc", ""));
    EXPECT_EQ(loaded.find_entry_("ifc", "IFC4X3_TEST")->info.schema, "IFC4X3_TEST");
    EXPECT_EQ(loaded.serializers().size(), 2u);
}

TEST(document_serializer_registry, names_that_are_paths_never_reach_the_file_system) {
    const root_log log;
    std::vector<std::string> files = planted_files("document_");
    // The names are tried as format and as schema, so files are planted after both prefixes. Both
    // lists contain "b.so"; the planting skips a file that already exists.
    for (const auto& f : planted_files("document_ifc_")) {
        files.push_back(f);
    }
    files.push_back("kestrum_document_.so");
    const planted_plugins planted(files, {});
    document_serializer_registry registry;
    for (const auto& name : escaping_names()) {
        EXPECT_EQ(registry.find(name, ""), nullptr);
        EXPECT_EQ(registry.find("ifc", name), nullptr);
        // One of the names ends in a NUL character. c_str() cuts the expected text there, as it is
        // cut in a message passed on as a C string.
        EXPECT_EQ(error_text([&] { registry.create(name, {}); }),
                  ("No document serializer registered for " + name).c_str());
        // A schema name taken from the file in the context has to be refused just like one given
        // by the caller.
        model named_schema(name);
        EXPECT_EQ(error_text([&] { registry.create("ifc", {&named_schema.file, ""}); }),
                  ("No document serializer registered for ifc and schema " + name).c_str());
    }
    for (const std::string empty : {"", "."}) {
        // Both spellings have the empty key, which would lead to the planted
        // "kestrum_document_.so". Loading reports false instead of throwing.
        EXPECT_FALSE(serializers::load_document_serializer_plugin(registry, empty, ""));
        EXPECT_EQ(error_text([&] { registry.create(empty, {}); }), "No document serializer registered for " + empty);
    }
    EXPECT_FALSE(planted.loaded());
    EXPECT_TRUE(log.lines().empty());
}

// The default directory handed to the search-directory rule.
std::filesystem::path library_directory;
// The manager is given the address of a function, which cannot carry a path of its own; the path
// therefore sits in a variable that has to be set before the search.
std::filesystem::path planted_library_directory() { return library_directory; }

TEST(document_serializer_registry, writers_may_sit_in_a_serializers_folder_beside_the_libraries) {
    const kestrum::test::temp_directory root;
    // The extra folder is found from the library directory: two levels up from "usr/lib", then
    // down into "serializers/lib".
    library_directory = root.path() / "usr" / "lib";
    const auto extra = root.path() / "serializers" / "lib";
    const search_folders unconfigured({});
    const auto search = [] {
        return serializers::impl::serializer_plugin_manager(&planted_library_directory).search_paths();
    };
    const auto before = search();
    EXPECT_EQ(before.front(), library_directory);
    // The extra folder is left out as long as it does not exist. Once created it comes last, so
    // the library directory keeps precedence.
    EXPECT_EQ(std::count(before.begin(), before.end(), extra), 0);
    std::filesystem::create_directories(extra);
    const auto after = search();
    EXPECT_EQ(after.back(), extra);
    EXPECT_EQ(std::count(after.begin(), after.end(), extra), 1);
    // Configured folders replace the default chain, and the extra folder with it.
    const search_folders configured({root.path().string()});
    EXPECT_EQ(search(), std::vector<std::filesystem::path>{root.path()});
}

} // namespace
} // namespace kestrum::geom::test
