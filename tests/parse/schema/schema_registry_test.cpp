/*
 * Tests how schemas are found by name, built, listed, cleared and unbound, and then compares the
 * generated IFC schemas with the EXPRESS text they come from. A lookup goes through a registry,
 * which falls back on plug-in files in the configured search directories and builds a schema on
 * first demand. The tests share that process-wide registry and its search directories, so a test
 * picks its directory before looking anything up. Builds are observed through a counter inside a
 * probe plug-in, read before and after the step under test. The parameterized tests repeat the
 * same checks for each generated schema whose EXPRESS file is present.
 */
#include "kestrum/Header_section_schema_schema.h"
#include "kestrum/exception.h"
#include "kestrum/plugin.h"
#include "kestrum/schema.h"
#include "support/at_once.h"
#include "support/temp_directory.h"

#include <boost/dll/shared_library.hpp>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>

using namespace kestrum;
namespace fs = std::filesystem;

namespace {

// Searched when a test needs IFC4X3_TEST or a full IFC schema; the probe plug-ins live in a
// directory of their own, so that the exact name lists expected below do not mix the two.
const fs::path library_dir = KESTRUM_LIBRARY_DIR;
const fs::path probe_dir = fs::path(KESTRUM_TEST_PLUGIN_DIR) / "schemas" / "probes";
const fs::path shared_schema_dir = KESTRUM_SCHEMA_DIR;

// The configured search directories are process-wide: every test leaves them as it found them.
struct registry_test : ::testing::Test {
    // GoogleTest calls this after a failed assertion or a skip as well, so a test that stops early
    // does not pass its directories on to the next one.
    void TearDown() override { plugin::clear_search_paths(); }

    // Replaces the configured list rather than adding to it:
    // names_list_registered_schemas_and_every_plugin_offered compares whole lists and would fail
    // if an earlier directory were still searched.
    static void search_only(const fs::path& directory) { plugin::set_search_paths({directory.string()}); }
};

// Turns the outcome of a call into text, so that one EXPECT_EQ checks both that it threw and what
// it said. A call that returns normally yields the fixed sentence at the end, which matches no
// expected message. Exceptions of other types pass through and are reported by GoogleTest.
std::string schema_registry_failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const kestrum::exception& error) {
        return error.what();
    }
    return "no kestrum::exception";
}

// Asks the loader whether the library is mapped in this process without mapping it: with
// RTLD_NOLOAD, dlopen returns null for a library that is not loaded yet.
bool is_resident(const fs::path& library) {
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    // A successful dlopen adds a reference even with RTLD_NOLOAD. Without this dlclose the
    // question itself would keep the plug-in loaded.
    if (handle) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// The COUNTED probe kept loaded while the test runs, so that its count of factory calls is not reset
// by an unload in between. Other tests of the same process may have built COUNTED already, so tests
// compare counts before and after.
struct counted_probe {
    // The loader maps a file once per process, so this handle and the registry's own load of the
    // plug-in share one image and therefore one counter.
    const boost::dll::shared_library library{probe_dir / "kestrum_parse_schema_counted.so"};
    // The signature is not checked when the symbol is resolved, so int() has to match the function
    // the probe exports.
    int factory_calls() const { return library.get<int()>("probe_factory_calls")(); }
};

// std::includes needs both ranges in ascending order, so wanted must be written or sorted that
// way. A name given twice in wanted would have to occur twice in names.
bool contains_all(const std::vector<std::string>& names, const std::vector<std::string>& wanted) {
    return std::includes(names.begin(), names.end(), wanted.begin(), wanted.end());
}

// An unknown name already throws inside declaration_by_name; the expectation catches a name that
// belongs to a defined type, SELECT or enumeration instead of an entity.
const entity* entity_named(const schema_definition& schema, const std::string& name) {
    const entity* e = schema.declaration_by_name(name)->as_entity();
    EXPECT_NE(e, nullptr) << name;
    return e;
}

// The schemas generated at build time: the test schema always, the full ones when the schema folder has them.
struct generated_plugin {
    const char* schema;
    fs::path express;
};

// GoogleTest prints a parameter through this operator; without it, failure output would show the
// struct as raw bytes.
std::ostream& operator<<(std::ostream& out, const generated_plugin& p) { return out << p.schema; }

// The schema name and the file name may differ: IFC2X3 is declared in IFC2X3_TC1.exp and IFC4 in
// IFC4_ADD2_TC1.exp. Lookups use the first, file checks the second. The test schema must stay at
// index 0, where generated_schema_names() takes it from.
const generated_plugin generated_plugins[] = {
    {"IFC4X3_TEST", fs::path(KESTRUM_SOURCE_DIR) / "tests/plugins/schemas/IFC4X3_TEST.exp"},
    {"IFC4X3_ADD2", shared_schema_dir / "IFC4X3_ADD2.exp"},
    {"IFC2X3", shared_schema_dir / "IFC2X3_TC1.exp"},
    {"IFC4", shared_schema_dir / "IFC4_ADD2_TC1.exp"},
};

// The schema a file declares on its SCHEMA line, read as the build reads it to name the plug-in.
std::string express_schema_name(const fs::path& express) {
    std::ifstream in(express);
    // A line such as "SCHEMA IFC4;" yields IFC4. The anchor at the line start keeps END_SCHEMA
    // from matching, and the keyword is matched in upper case.
    const std::regex schema_line(R"(^\s*SCHEMA\s+([A-Za-z0-9_]+)\s*;)");
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, match, schema_line)) {
            // The match points into line, so the name is copied into the returned string before
            // line goes out of scope.
            return match[1];
        }
    }
    // This records the failure without stopping the test; the caller carries on with an empty
    // name.
    ADD_FAILURE() << express << " has no SCHEMA line";
    return {};
}

// Every schema the build made a plug-in for: the test schema and one per EXPRESS file of the schema folder.
std::vector<std::string> generated_schema_names() {
    // The test schema lies in the source tree, outside the shared folder, so the scan below would
    // miss it. The result is in no particular order, because directory_iterator promises none;
    // callers sort it before comparing.
    std::vector<std::string> names{express_schema_name(generated_plugins[0].express)};
    // Constructing a directory_iterator on a missing folder throws, and the shared folder is
    // optional.
    if (fs::is_directory(shared_schema_dir)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(shared_schema_dir)) {
            if (entry.path().extension() == ".exp") {
                names.push_back(express_schema_name(entry.path()));
            }
        }
    }
    return names;
}

TEST_F(registry_test, header_schema_is_found_in_any_case_and_built_once) {
    // Comparing addresses rather than names shows that the spellings lead to one object, the same
    // one the generated get_schema() returns.
    const schema_definition* first = schema_by_name("header_section_schema");
    EXPECT_EQ(first, &Header_section_schema::get_schema());
    EXPECT_EQ(schema_by_name("HEADER_SECTION_SCHEMA"), first);
    EXPECT_EQ(first->name(), "HEADER_SECTION_SCHEMA");
}

TEST_F(registry_test, unknown_and_unusable_names_are_not_found) {
    // This directory does hold a plug-in for ifc4x3_test, so the near-miss names below are refused
    // although a usable plug-in is within reach.
    search_only(library_dir);
    // The explicit length 12 keeps the NUL after the 11 characters of ifc4x3_test inside the
    // string. Read as a C string it would equal a name that can be found, so the lookup must take
    // the full length into account.
    const std::string names[] = {"NoSuch", "", "x\\y", "./ifc4x3_test", std::string("ifc4x3_test\0", 12)};
    for (const std::string& name : names) {
        // The message carries the name as given; what() ends at its first NUL.
        EXPECT_EQ(schema_registry_failure_of([&] { schema_by_name(name); }), ("No schema named " + name).c_str());
    }
    // A registry of its own knows only what it finds itself.
    const test::temp_directory empty;
    // An empty directory is set instead of clearing the paths, because without configured paths
    // the search starts beside the parsing library and would find the plug-in.
    search_only(empty.path());
    schema_registry local;
    EXPECT_EQ(schema_registry_failure_of([&] { local.get("ifc4x3_test"); }), "No schema named ifc4x3_test");
    // The failed lookup above must not leave an entry behind under the name asked for.
    EXPECT_EQ(local.names(), std::vector<std::string>{});
}

TEST_F(registry_test, a_name_with_a_path_separator_never_reaches_a_plugin_file) {
    // nested/kestrum_parse_schema_nested/kestrum_probe.so serves NESTED/KESTRUM_PROBE; only a name
    // that walks into a sub-folder of the search directory would load it.
    const fs::path nested = fs::path(KESTRUM_TEST_PLUGIN_DIR) / "schemas" / "nested";
    // Without this file the two expectations below would pass even if separators were let through,
    // so its absence has to fail the test.
    ASSERT_TRUE(fs::exists(nested / "kestrum_parse_schema_nested" / "kestrum_probe.so"));
    search_only(nested);
    EXPECT_EQ(schema_registry_failure_of([] { schema_by_name("nested/kestrum_probe"); }), "No schema named nested/kestrum_probe");
    // The error text alone would not show whether the file had been opened and then rejected.
    EXPECT_FALSE(is_resident(nested / "kestrum_parse_schema_nested" / "kestrum_probe.so"));
}

TEST_F(registry_test, a_plugin_serving_another_schema_is_released_and_ignored) {
    // The file name is derived from the name asked for, so a plug-in file can match while the
    // schema it serves has another name. The served name has to be compared before the plug-in is
    // accepted.
    search_only(probe_dir);
    EXPECT_EQ(schema_registry_failure_of([] { schema_by_name("mismatch"); }), "No schema named mismatch");
    // A rejected plug-in must also be unloaded, not just left out of the registry.
    EXPECT_FALSE(is_resident(probe_dir / "kestrum_parse_schema_mismatch.so"));
}

TEST_F(registry_test, eight_threads_asking_at_once_get_one_schema_built_once) {
    search_only(probe_dir);
    // Loaded before clear_schemas(), so that the counter survives if the registry lets go of its
    // own reference to the plug-in.
    const counted_probe probe;
    // Nothing built, so that the first of the threads builds.
    clear_schemas();
    // Read after the clear: what counts is the difference caused by the lookups that follow.
    const int before = probe.factory_calls();
    for (const char* name : {"counted", "IFC4X3_TEST"}) {
        // The second round needs the generated plug-ins. The directories change between rounds,
        // when the threads of the first have delivered their results.
        if (std::string(name) == "IFC4X3_TEST") {
            search_only(library_dir);
        }
        const std::vector<const schema_definition*> seen =
            kestrum::test::on_threads_at_once(8, [&] { return schema_by_name(name); });
        for (const schema_definition* s : seen) {
            EXPECT_EQ(s, seen[0]) << name;
        }
        // One more lookup after the race must still give the object the threads saw, not a later
        // replacement.
        EXPECT_EQ(schema_by_name(name), seen[0]);
    }
    // Nine lookups of COUNTED, eight from the threads and one after them, add a single factory
    // call. The IFC4X3_TEST round does not touch this counter.
    EXPECT_EQ(probe.factory_calls(), before + 1);
}

TEST_F(registry_test, names_list_registered_schemas_and_every_plugin_offered) {
    search_only(probe_dir);
    const counted_probe probe;
    const int before = probe.factory_calls();
    // A registry of its own lists the plug-ins alone; the process-wide one also every schema
    // registered so far (other tests of this process may have registered more).
    EXPECT_EQ(schema_registry().names(), (std::vector<std::string>{"COUNTED", "ELSE"}));
    EXPECT_TRUE(contains_all(schema_names(), {"COUNTED", "ELSE", "HEADER_SECTION_SCHEMA"}));
    // Listing may open plug-ins to learn their names, but it must not build their schemas.
    EXPECT_EQ(probe.factory_calls(), before);

    search_only(library_dir);
    std::vector<std::string> expected = generated_schema_names();
    // names() is compared element by element and is expected in ascending order, while the
    // directory scan delivers any order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(schema_registry().names(), expected);
    expected.push_back("HEADER_SECTION_SCHEMA");
    // The appended header name has to be moved into place again, since contains_all relies on
    // sorted input.
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(contains_all(schema_names(), expected));

    // Without configured directories the search starts beside the parsing library, where the build puts them.
    plugin::clear_search_paths();
    EXPECT_TRUE(contains_all(schema_names(), expected));
    // The default directory has to serve lookups as well as listings.
    EXPECT_EQ(schema_by_name("ifc4x3_test")->name(), "IFC4X3_TEST");
}

// A host may load plug-ins into a registry of its own: it registers without building, and it
// never stands in for the process-wide registry.
TEST_F(registry_test, loading_every_plugin_registers_without_building) {
    search_only(probe_dir);
    const counted_probe probe;
    const int before = probe.factory_calls();
    {
        // The inner scope destroys this registry before the last check, which shows that its end
        // does not take the header schema away from the process-wide registry.
        schema_registry local;
        load_schema_plugins(local);
        EXPECT_EQ(probe.factory_calls(), before);
        // Registered now: found even once the plug-in directory is no longer searched.
        const test::temp_directory empty;
        search_only(empty.path());
        // The first lookup is what builds: the count is still equal to before after loading and
        // becomes before + 1 here.
        EXPECT_EQ(local.get("COUNTED")->name(), "COUNTED");
        EXPECT_EQ(probe.factory_calls(), before + 1);
        EXPECT_EQ(schema_by_name("header_section_schema"), &Header_section_schema::get_schema());
    }
    EXPECT_EQ(schema_by_name("HEADER_SECTION_SCHEMA"), &Header_section_schema::get_schema());
}

TEST_F(registry_test, cleared_schemas_are_built_again_on_demand) {
    search_only(probe_dir);
    const counted_probe probe;
    // Both schemas are looked up first so that clear_schemas() has something to drop, and the
    // count is read after that.
    schema_by_name("counted");
    schema_by_name("header_section_schema");
    const int before = probe.factory_calls();
    clear_schemas();
    // Clearing also empties the generated table of declarations, and the next lookup fills it
    // again. Pointers taken from the table or from a schema must not be kept across
    // clear_schemas().
    EXPECT_EQ(HEADER_SECTION_SCHEMA_types[0], nullptr);
    const schema_definition* header = schema_by_name("HEADER_SECTION_SCHEMA");
    // The new object is not compared with the old address, which the allocator may hand out again.
    EXPECT_EQ(header, &Header_section_schema::get_schema());
    EXPECT_EQ(HEADER_SECTION_SCHEMA_types[0], header->declarations()[0]);
    EXPECT_EQ(schema_by_name("counted")->name(), "COUNTED");
    EXPECT_EQ(probe.factory_calls(), before + 1);
}

// A schema bound in a registry a host made, as well as in the process-wide one, leaves both when
// it is destroyed, whichever registry goes first.
TEST_F(registry_test, a_destroyed_schema_leaves_every_registry_that_holds_it) {
    const test::temp_directory empty;
    // With no plug-in to fall back on, each answer below comes from a binding and each failure
    // from its removal.
    search_only(empty.path());
    for (const bool registry_first : {true, false}) {
        auto local = std::make_unique<schema_registry>();
        auto schema = std::make_unique<schema_definition>("Second_Registry", std::vector<const declaration*>{});
        // Only the local registry needs an explicit bind; constructing the schema has already
        // entered it in the process-wide one, as the second lookup shows.
        local->bind(*schema);
        EXPECT_EQ(local->get("second_registry"), schema.get());
        EXPECT_EQ(schema_by_name("SECOND_REGISTRY"), schema.get());
        // With the registry gone first, the schema's destructor must not reach into it any more.
        // In the other order the registry outlives the schema and must have forgotten it. The
        // second round reuses the name, so it also depends on the first having cleaned up.
        if (registry_first) {
            local.reset();
            schema.reset();
        } else {
            schema.reset();
            EXPECT_EQ(schema_registry_failure_of([&] { local->get("second_registry"); }), "No schema named second_registry");
            local.reset();
        }
        EXPECT_EQ(schema_registry_failure_of([] { schema_by_name("second_registry"); }), "No schema named second_registry");
    }
}

TEST_F(registry_test, a_destroyed_schema_unbinds_itself) {
    const test::temp_directory empty;
    search_only(empty.path());
    auto first = std::make_unique<schema_definition>("Local_Schema", std::vector<const declaration*>{});
    // No bind is called: construction alone makes the schema findable, under a name folded to one
    // case.
    EXPECT_EQ(schema_by_name("LOCAL_SCHEMA"), first.get());
    {
        // A second schema of a registered name replaces the first in the registry.
        schema_definition second("local_schema", {new entity("X", 0, false, nullptr)});
        EXPECT_EQ(schema_by_name("Local_Schema"), &second);
        // Destroying the replaced one leaves the new binding alone.
        first.reset();
        // Unbinding has to go by object and not by name, as both schemas share the name
        // LOCAL_SCHEMA.
        EXPECT_EQ(schema_by_name("Local_Schema"), &second);
    }
    EXPECT_EQ(schema_registry_failure_of([] { schema_by_name("local_schema"); }), "No schema named local_schema");

    // A schema of a plug-in's name, made and destroyed by hand, leaves that plug-in findable.
    search_only(probe_dir);
    const counted_probe probe;
    {
        const schema_definition by_hand("Counted", {new entity("X", 0, false, nullptr)});
        EXPECT_EQ(schema_by_name("COUNTED"), &by_hand);
    }
    const schema_definition* found = schema_by_name("counted");
    EXPECT_EQ(found->name(), "COUNTED");
    // The schema made by hand held one declaration and the probe's holds none, so an empty list
    // proves that the plug-in's schema was found.
    EXPECT_TRUE(found->declarations().empty());
}

TEST(schema_plugin_contract, names_and_metadata) {
    // Host and plug-ins meet through this exported symbol, so changing the text cuts off plug-ins
    // already built with the old one.
    EXPECT_STREQ(schema_plugin_registration_symbol(), "kestrum_register_schema_plugin_v1");
    // The mixed-case argument shows both foldings: the id takes the name in lower case, the schema
    // field in upper case.
    const plugin::metadata meta = schema_plugin_metadata("Ifc4x3_Test");
    EXPECT_EQ(meta.kind, plugin::parse_schema);
    EXPECT_EQ(meta.id, "parse_schema_ifc4x3_test");
    EXPECT_EQ(meta.schema, "IFC4X3_TEST");
    EXPECT_EQ(meta.format, "");
    // fs::equivalent accepts two spellings of one directory, where comparing the paths as text
    // would not.
    EXPECT_TRUE(fs::equivalent(schema_plugin_directory(), library_dir));
}

// The generated IFC schemas answer as the standard defines them.
class generated_schema : public registry_test, public ::testing::WithParamInterface<generated_plugin> {
protected:
    // Skipping here keeps the test body from running, so a missing optional file does not end in a
    // failed lookup. The directory is set after the check because a skipped test has no use for
    // it.
    void SetUp() override {
        if (!fs::exists(GetParam().express)) {
            GTEST_SKIP() << GetParam().express << " is not present, so its schema plug-in is not built";
        }
        search_only(library_dir);
    }
};

TEST_P(generated_schema, answers_as_the_standard_defines_it) {
    const std::string name = GetParam().schema;
    const schema_definition& schema = *schema_by_name(name);
    EXPECT_EQ(schema.name(), name);

    // The three spellings differ in case on purpose, as declaration lookup ignores it.
    const entity* wall = entity_named(schema, "IfcWall");
    const entity* product = entity_named(schema, "IFCPRODUCT");
    const entity* root = entity_named(schema, "ifcroot");
    EXPECT_TRUE(wall->is("IfcProduct") && wall->is("IFCROOT") && wall->is(*product) && wall->is(*root));
    EXPECT_FALSE(root->is("IfcWall") || root->is(*wall));
    EXPECT_EQ(wall->all_attributes().front()->name(), "GlobalId");
    // Attributes inherited from IfcRoot come before those of nearer supertypes, so they hold the
    // first positions of the wall's full list.
    EXPECT_EQ(wall->attribute_index("GlobalId"), 0);
    EXPECT_EQ(wall->attribute_index("OwnerHistory"), 1);
    EXPECT_EQ(wall->attribute_index("Name"), 2);
    EXPECT_TRUE(wall->all_attributes()[2]->optional());
    EXPECT_EQ(wall->all_attributes()[0]->type()->as_named_type()->referenced_declaration()->name(), "IfcGloballyUniqueId");

    const type_declaration* length = schema.declaration_by_name("IfcLengthMeasure")->as_type_declaration();
    ASSERT_NE(length, nullptr);
    ASSERT_NE(length->underlying_type()->as_simple_type(), nullptr);
    EXPECT_EQ(length->underlying_type()->as_simple_type()->kind(), simple_kind::real);

    const select_type* value = schema.declaration_by_name("IfcValue")->as_select_type();
    const declaration* label = schema.declaration_by_name("IfcLabel");
    ASSERT_NE(value, nullptr);
    // Membership is asked of the candidate, not of the SELECT. IfcLabel belongs to IfcValue by way
    // of a nested SELECT, so the test has to look through SELECTs inside SELECTs.
    EXPECT_TRUE(label->is(*value));
    EXPECT_FALSE(wall->is(*value));

    const enumeration_type* unit = schema.declaration_by_name("IfcSIUnitName")->as_enumeration_type();
    ASSERT_NE(unit, nullptr);
    // Going from name to offset and back avoids fixing a position that may differ between schema
    // versions.
    EXPECT_EQ(unit->items()[unit->lookup_enum_offset("METRE")], "METRE");

    // IfcSIUnit redeclares the inherited Dimensions as derived; its supertype does not.
    const entity* si_unit = entity_named(schema, "IfcSIUnit");
    const std::ptrdiff_t dimensions = si_unit->attribute_index("Dimensions");
    // attribute_index answers -1 for an unknown name, which must not be used as an index below.
    ASSERT_GE(dimensions, 0);
    EXPECT_TRUE(si_unit->derived_flags()[dimensions]);
    // One index serves both entities because inherited attributes come first and keep their
    // position in the subtype.
    EXPECT_FALSE(si_unit->supertype()->derived_flags()[dimensions]);
    EXPECT_EQ(si_unit->derived_flags().size(), si_unit->attribute_count());

    // IsDecomposedBy points back through IfcRelAggregates.RelatingObject.
    bool found = false;
    // The found flag is needed because a missing inverse attribute would otherwise leave the loop
    // without a single check.
    for (const inverse_attribute* inverse : wall->all_inverse_attributes()) {
        if (inverse->name() == "IsDecomposedBy") {
            found = true;
            // IfcRelDecomposes in IFC2X3, its subtype IfcRelAggregates since.
            EXPECT_TRUE(inverse->entity_reference()->is("IfcRelDecomposes"));
            EXPECT_EQ(inverse->attribute_reference()->name(), "RelatingObject");
        }
    }
    EXPECT_TRUE(found);
    const auto& subtypes = product->subtypes();
    EXPECT_TRUE(std::is_sorted(subtypes.begin(), subtypes.end(),
                               [](const entity* a, const entity* b) { return a->schema_index() < b->schema_index(); }));
    for (const entity* subtype : subtypes) {
        EXPECT_EQ(subtype->supertype(), product);
    }
    const std::vector<const declaration*>& all = schema.declarations();
    for (std::size_t i = 1; i < all.size(); ++i) {
        // Strictly less, so a repeated name fails as well as a wrong order.
        EXPECT_LT(all[i - 1]->upper_name(), all[i]->upper_name());
    }
}

// The types counter leaves out SELECTs and enumerations, which have their own, so the four add up
// to the number of declarations.
struct declaration_counts {
    std::size_t entities = 0, types = 0, selects = 0, enumerations = 0;
    bool operator==(const declaration_counts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const declaration_counts& c) {
    return out << c.entities << " entities, " << c.types << " defined types, " << c.selects << " selects, "
               << c.enumerations << " enumerations";
}

// Counted from the text itself, line by line, independently of the generator.
declaration_counts count_in_express(const fs::path& file) {
    std::ifstream in(file);
    // Declarations are expected to begin in the first column; the anchor also keeps END_ENTITY and
    // END_TYPE from being counted.
    const std::regex entity_line(R"(^ENTITY\s+\w+)");
    // Captures the first word after the equals sign: "TYPE IfcLabel = STRING;" gives STRING and
    // counts as a defined type. That word must stand on the same line as TYPE.
    const std::regex type_line(R"(^TYPE\s+\w+\s*=\s*(\w+))");
    declaration_counts counts;
    std::smatch match;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_search(line, entity_line)) {
            ++counts.entities;
        } else if (std::regex_search(line, match, type_line)) {
            const std::string kind = match[1];
            // The conditional yields the counter itself, not a copy, so the increment reaches the
            // chosen field. Aggregates and references to other types fall into types.
            ++(kind == "SELECT" ? counts.selects : kind == "ENUMERATION" ? counts.enumerations : counts.types);
        }
    }
    return counts;
}

TEST_P(generated_schema, holds_every_declaration_of_its_express_file) {
    const schema_definition& schema = *schema_by_name(GetParam().schema);
    // The initializers follow the field order of declaration_counts: entities, types, selects,
    // enumerations.
    const declaration_counts built{schema.entities().size(), schema.type_declarations().size(),
                                   schema.select_types().size(), schema.enumeration_types().size()};
    EXPECT_EQ(built, count_in_express(GetParam().express));
    EXPECT_EQ(schema.declarations().size(), built.entities + built.types + built.selects + built.enumerations);
    // Fixed totals, 876 + 436 = 1312 declarations, guard against the generator and the line
    // counter making the same mistake.
    if (GetParam().schema == std::string("IFC4X3_ADD2")) {
        EXPECT_EQ(built.entities, 876u);
        EXPECT_EQ(built.types + built.selects + built.enumerations, 436u);
    }
}

// GoogleTest allows letters, digits and underscores in these names and needs them to be unique;
// the schema names satisfy both.
INSTANTIATE_TEST_SUITE_P(ifc, generated_schema, ::testing::ValuesIn(generated_plugins),
                         [](const auto& info) { return std::string(info.param.schema); });

TEST_F(registry_test, generated_attribute_types_keep_kinds_bounds_and_nesting) {
    search_only(library_dir);
    const schema_definition& schema = *schema_by_name("IFC4X3_TEST");
    // Finds the attribute in the entity's full list, inherited ones included, and returns its
    // declared type.
    const auto type_of = [&](const char* entity_name, const char* attribute_name) {
        const entity* e = entity_named(schema, entity_name);
        return e->attribute_by_index(e->attribute_index(attribute_name))->type();
    };

    const aggregation_type* points = type_of("IfcCartesianPointList3D", "CoordList")->as_aggregation_type();
    ASSERT_NE(points, nullptr);
    EXPECT_EQ(points->kind(), aggregation_kind::list);
    EXPECT_EQ(points->lower_bound(), 1);
    // An upper bound of -1 stands for an unbounded aggregate, so the outer list takes one or more
    // points while each inner list has exactly three coordinates.
    EXPECT_EQ(points->upper_bound(), -1);
    const aggregation_type* point = points->element_type()->as_aggregation_type();
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->lower_bound(), 3);
    EXPECT_EQ(point->upper_bound(), 3);
    EXPECT_TRUE(point->element_type()->is("IfcLengthMeasure"));

    const aggregation_type* grid = type_of("IfcBSplineSurfaceWithKnots", "ControlPointsList")->as_aggregation_type();
    ASSERT_NE(grid, nullptr);
    EXPECT_TRUE(grid->element_type()->as_aggregation_type()->element_type()->is("IfcCartesianPoint"));

    const aggregation_type* units = type_of("IfcUnitAssignment", "Units")->as_aggregation_type();
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(units->kind(), aggregation_kind::set);

    const type_declaration* complex = schema.declaration_by_name("IfcComplexNumber")->as_type_declaration();
    EXPECT_EQ(complex->underlying_type()->as_aggregation_type()->kind(), aggregation_kind::array);
    EXPECT_EQ(complex->underlying_type()->as_aggregation_type()->element_type()->as_simple_type()->kind(),
              simple_kind::real);

    struct row {
        const char* type;
        simple_kind kind;
    };
    for (const row& x : {row{"IfcBinary", simple_kind::binary}, row{"IfcBoolean", simple_kind::boolean},
                         row{"IfcInteger", simple_kind::integer}, row{"IfcLogical", simple_kind::logical},
                         row{"IfcReal", simple_kind::real}, row{"IfcLabel", simple_kind::string}}) {
        const type_declaration* t = schema.declaration_by_name(x.type)->as_type_declaration();
        ASSERT_NE(t, nullptr) << x.type;
        EXPECT_EQ(t->underlying_type()->as_simple_type()->kind(), x.kind) << x.type;
    }
    // The attribute's type names the enumeration, so its declaration has to be followed before the
    // cast; the returned pointer is tested for null.
    EXPECT_TRUE(type_of("IfcWall", "PredefinedType")->as_named_type()->referenced_declaration()->as_enumeration_type());
    // The flag is set for the abstract IfcRoot and clear for IfcWall, which can be instantiated.
    EXPECT_TRUE(entity_named(schema, "IfcRoot")->creation_flag());
    EXPECT_FALSE(entity_named(schema, "IfcWall")->creation_flag());
}

} // namespace
