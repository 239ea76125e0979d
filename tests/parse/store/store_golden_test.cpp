/*
 * Compares each key and value that the store produces with the bytes expected in a table of golden
 * rows. The fixture fills a test storage with a few instances and hands their handles to the
 * table, whose rows produce the bytes and may also decode them back.
 */
#include "parse/store/store_golden_table.h"
#include "parse/store/test_value_storage.h"

#include "kestrum/Header_section_schema_schema.h"
#include "support/product_schema.h"

#include <gtest/gtest.h>

namespace kestrum::test {
namespace {

class store_golden : public ::testing::Test {
protected:
    const product_schema& schema = product_schema::get();
    test_value_storage store{schema.schema};
    // The initializers call store.add and read schema, so both members must stay declared above
    // this one.
    golden_handles handles{
        store.add(schema.wall, 1),
        store.add(schema.wall, 2),
        store.add(schema.wall, 42),
        store.add(schema.wall, 0x80000000u),
        store.add(schema.label, 7),
        schema.kind,
        schema.wall,
        schema.label,
        Header_section_schema::get_schema().declaration_by_name("file_name"),
    };
};

TEST_F(store_golden, keys_and_values_are_written_byte_for_byte) {
    for (const golden_row& row : golden_rows(store, handles)) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.produce(), row.expected);
        if (row.decodes_back) {
            EXPECT_TRUE(row.decodes_back());
        }
    }
}

} // namespace
} // namespace kestrum::test
