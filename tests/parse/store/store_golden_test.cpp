#include "parse/store/store_fixture.h"
#include "parse/store/store_golden_table.h"
#include "parse/store/test_value_storage.h"

#include "kestrum/Header_section_schema_schema.h"
#include "support/product_schema.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace kestrum::test {
namespace {

void expect_rows(const std::vector<golden_row>& rows) {
    for (const golden_row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.produce(), row.expected);
        if (row.decodes_back) {
            EXPECT_TRUE(row.decodes_back());
        }
    }
}

const declaration* file_name_entity() { return Header_section_schema::get_schema().declaration_by_name("file_name"); }

TEST(store_golden, keys_and_values_are_written_byte_for_byte) {
    const product_schema& schema = product_schema::get();
    test_value_storage store{schema.schema};
    const golden_handles handles{
        store.add(schema.wall, 1),  store.add(schema.wall, 2),  store.add(schema.wall, 42),
        store.add(schema.wall, 0x80000000u), store.add(schema.label, 7), schema.kind,
        schema.wall, schema.label, file_name_entity(),
    };
    expect_rows(golden_rows(store, handles));
}

// The same rows with every reference resolved by a real store, reopened read-only so that each
// handle is materialised from its declaration record.
using store_golden_in_rocksdb = store_fixture;

TEST_F(store_golden_in_rocksdb, keys_and_values_are_written_byte_for_byte) {
    for (const int id : {1, 2, 42, INT_MIN}) {
        store->create(schema.wall, id);
    }
    plant(rocksdb_key::instance(false, 7) + "_", declaration_value(schema.label->schema_index()));
    reopen(true);
    const golden_handles handles{
        store->instance_by_id(1),
        store->instance_by_id(2),
        store->instance_by_id(42),
        store->instance_by_id(INT_MIN),
        store->assert_existance(7, ref::type_instance),
        schema.kind,
        schema.wall,
        schema.label,
        file_name_entity(),
    };
    expect_rows(golden_rows(*store, handles));
}

} // namespace
} // namespace kestrum::test
