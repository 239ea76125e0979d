// A model converted into a store writes back the text it was read from, "*" included wherever it
// stood, and reading the store writes nothing into it.

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <rocksdb/db.h>
#include <rocksdb/iterator.h>

#include <gtest/gtest.h>

#include "../../../programs/store_conversion.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "support/store_records.h"
#include "support/temp_directory.h"

namespace {

using editing_test::data_section;
using editing_test::model;

TEST(store_conversion, a_star_stays_a_star_where_it_was_read_whether_or_not_the_schema_derives_it) {
    // #2 and #3 are of one type and differ in their first attribute, * against $, so a conversion
    // that wrote one for the other shows up in the text.
    const std::string data = "#1=IFCCARTESIANPOINT(*);\n"
                             "#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
                             "#3=IFCSIUNIT($,.LENGTHUNIT.,$,.METRE.);\n";
    model source(data);
    ASSERT_EQ(source->status, 0);
    const std::string memory_text = data_section(*source.f);
    // Pins the text in memory first: a star lost while parsing would be missing on both sides, and
    // the comparisons below would still match.
    ASSERT_EQ(editing_test::line_of(memory_text, 1), "#1=IFCCARTESIANPOINT(*);");

    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    kestrum::test::temp_directory directory;
    const std::string path = directory.path().string() + "/store";
    {
        // The block ends the target's life before the same path is opened again below.
        kestrum::file target(source->schema(), kestrum::filetype::rocksdb, path, log);
        kestrum_programs::model_copier(*source.f, target).copy();
        EXPECT_EQ(data_section(target), memory_text);
    }
    for (const bool read_only : {true, false}) {
        SCOPED_TRACE(read_only);
        kestrum::file opened(path, kestrum::filetype::rocksdb, read_only, log);
        ASSERT_EQ(opened.status, 0);
        // Taken after the open and before the read, so a difference below comes from writing out
        // the text and not from opening the store.
        const auto before = kestrum::test::stored_records(path);
        EXPECT_EQ(data_section(opened), memory_text);
        EXPECT_EQ(kestrum::test::stored_records(path), before);
    }
}

} // namespace
