/*
 * Checks the module value type: the default entry, entries made from metadata alone, and entries
 * made from a shared record. Modules without a library go through `expect_not_dynamic`, which also
 * pins the error that `library()` raises. The last test fixes the number and name of each plug-in
 * kind.
 */
#include "kestrum/plugin.h"

#include <gtest/gtest.h>

#include <stdexcept>

using kestrum::plugin::metadata;
using kestrum::plugin::module;

namespace {

void expect_not_dynamic(const module& m) {
    EXPECT_TRUE(m.path().empty());
    EXPECT_FALSE(m.is_dynamic());
    EXPECT_FALSE(m.is_loaded());
    try {
        m.library();
        ADD_FAILURE() << "library() of a module without library returned";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Plugin module is not dynamic");
    }
}

} // namespace

TEST(module, default_is_an_empty_kernel_entry) {
    const module m;
    // The literal number, not the enumerator, is compared, so renumbering the kinds would be
    // noticed.
    EXPECT_EQ(m.meta().kind, 2);
    EXPECT_TRUE(m.meta().id.empty());
    EXPECT_TRUE(m.meta().schema.empty());
    EXPECT_TRUE(m.meta().format.empty());
    expect_not_dynamic(m);
}

TEST(module, builtin_keeps_the_metadata) {
    const metadata meta{kestrum::plugin::parse_schema, "parse_schema_header_section_schema", "HEADER_SECTION_SCHEMA",
                        "fmt"};
    for (const module& m : {module::builtin(meta), module(meta)}) {
        EXPECT_EQ(m.meta().kind, 0);
        EXPECT_EQ(m.meta().id, meta.id);
        EXPECT_EQ(m.meta().schema, meta.schema);
        EXPECT_EQ(m.meta().format, meta.format);
        expect_not_dynamic(m);
    }
}

TEST(module, copies_share_the_record_they_were_given) {
    auto record = std::make_shared<module::data>();
    // The record gets a path but no library, and the module must still not count as dynamic.
    record->meta.id = "shared";
    record->path = "/somewhere/kestrum_x.so";
    const module m(record);
    const module copy = m;
    // Equal addresses, not just equal values, show that the copy refers to the same record.
    EXPECT_EQ(&copy.meta(), &record->meta);
    EXPECT_EQ(copy.path(), "/somewhere/kestrum_x.so");
    EXPECT_FALSE(copy.is_dynamic());
    EXPECT_THROW(module(std::shared_ptr<module::data>()), std::invalid_argument);
}

TEST(module, kind_names) {
    // 8 and -1 lie just outside the two ends of the range and must fall back to "unknown".
    const std::pair<int, const char*> cases[] = {
        {0, "parse_schema"},
        {1, "mapping"},
        {2, "kernel"},
        {3, "tree"},
        {4, "document_serializer"},
        {5, "geometry_serializer"},
        {6, "opencascade_geometry_ifc_writer"},
        {7, "linework_processing"},
        {8, "unknown"},
        {-1, "unknown"},
    };
    for (const auto& [kind, name] : cases) {
        EXPECT_STREQ(kestrum::plugin::plugin_kind_name(kind), name) << kind;
    }
}
