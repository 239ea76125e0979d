// Writing a model kept in a store as exchange-file text: the text is the one the same model gives
// in memory, writing materialises no instance (handles held before stay valid), the blocks the
// write reads are left out of the block cache, and damaged records fail the write as they fail
// reading the instance.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <rocksdb/db.h>
#include <rocksdb/perf_context.h>
#include <rocksdb/perf_level.h>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/instance_data.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "kestrum/rocksdb_key.h"
#include "parse/model_fixture.h"
#include "support/imported_store.h"
#include "support/store_records.h"
#include "support/temp_directory.h"

namespace {

using kestrum::test::stored_number;

using editing_test::data_section;

// Every kind of value a record holds: references before and after their instance, typed values
// (one holding a list of references), derived values, enumerations, logicals, binaries, strings
// that need encoding and lists of lists.
const char* const data =
    "#1=IFCCARTESIANPOINT((1.,2.,3.));\n"
    "#2=IFCPOLYLINE((#1,#5,#1));\n"
    "#3=IFCWALL('0DWgwt6o1FOx7466fPk$jl',$,'W\\X2\\00E4\\X0\\ll ''one''',$,$,$,$,$,$);\n"
    "#4=IFCPROPERTYSINGLEVALUE('Label',$,IFCLABEL('A'),$);\n"
    "#5=IFCCARTESIANPOINT((0.,-0.5,1.E-20));\n"
    "#6=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);\n"
    "#7=IFCPROPERTYSINGLEVALUE('Flag',$,IFCBOOLEAN(.T.),#6);\n"
    "#8=IFCPROPERTYSINGLEVALUE('Maybe',$,IFCLOGICAL(.U.),$);\n"
    "#9=IFCPROPERTYSINGLEVALUE('Bits',$,IFCBINARY(\"0A1\"),$);\n"
    "#10=IFCTRIANGULATEDFACESET(#11,((0.,0.,1.),(0.,0.,1.),(0.,0.,1.)),.F.,((1,2,3)),(1,2,3));\n"
    "#11=IFCCARTESIANPOINTLIST3D(((0.,0.,0.),(1.,0.,0.),(0.,1.,0.)),$);\n"
    "#12=IFCPROPERTYSET('3vB2YO$MX4xv5uCqZZG05x',$,'A',$,(#4,#7,#8,#9));\n"
    "#13=IFCRELDEFINESBYPROPERTIES('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,(#3),IFCPROPERTYSETDEFINITIONSET((#12)));\n"
    "#14=IFCBSPLINESURFACEWITHKNOTS(1,1,((#1,#5),(#5,#1)),.UNSPECIFIED.,.F.,.T.,.U.,(2,2),(2,2),(0.,1.),(0.,1.),"
    ".UNSPECIFIED.);\n"
    "#15=IFCPERSON($,'Doe','John',('A','\\X2\\00E9\\X0\\'),$,$,$,$);\n";

// `f` is the model open on the store `data` was imported into. Planting a record replaces `f`, so
// a test must take its instances from `f` after the last plant.
class store_text : public kestrum::test::imported_store_test {
protected:
    store_text() : imported_store_test(data) {}

    // Writes a record with RocksDB itself, the model closed for it and opened again.
    void plant(const std::string& key, const std::string& value) {
        // RocksDB lets one writer at a time open a folder, so the model has to let go of the store
        // before the record can be changed.
        f.reset();
        kestrum::test::change_records(path(), {{key, value}});
        // A model opened anew has nothing in memory from before the change, so what it reads is
        // the planted record.
        f = std::make_unique<kestrum::file>(path(), kestrum::filetype::rocksdb, false, log);
    }

    // The declaration record naming the declaration called `name`.
    std::string declaration_record(const char* name) {
        return stored_number(static_cast<std::uint64_t>(f->schema()->declaration_by_name(name)->schema_index()));
    }
};

TEST_F(store_text, the_store_writes_the_text_of_the_model_in_memory) {
    editing_test::model memory(data);
    EXPECT_EQ(data_section(*f), data_section(*memory.f));
    // Both texts could be wrong in the same way, so one line is also compared with its literal
    // text. #13 is the instance whose typed value holds a list of references.
    EXPECT_EQ(editing_test::line_of(data_section(*f), 13),
              "#13=IFCRELDEFINESBYPROPERTIES('1hqIFTRjfV6AWq_bMtnZwI',$,$,$,(#3),IFCPROPERTYSETDEFINITIONSET((#12)));");
}

TEST(store_text_samples, every_sample_is_written_as_its_model_in_memory_writes_it) {
    const std::filesystem::path samples = std::filesystem::path(KESTRUM_SHARED_DIR) / "samples";
    for (const char* sample : {"real/Sample_entities.ifc", "ifc4x3/construction-scheduling-task.ifc",
                               "ifc4x3/tessellation-with-image-texture.ifc", "ifc4x3/basin-advanced-brep.ifc",
                               "ifc4x3/structural-curve-member.ifc"}) {
        if (!std::filesystem::exists(samples / sample)) {
            ADD_FAILURE() << "the shared sample " << sample << " is not present";
            continue;
        }
        std::ostringstream messages;
        kestrum::logger log;
        log.set_output(nullptr, &messages);
        // Declared before the models, so it is destroyed after them, when the store in it is
        // closed.
        const kestrum::test::temp_directory directory;
        const std::string path = directory.path().string() + "/store";
        kestrum::file memory((samples / sample).string(), kestrum::filetype::guess, false, log);
        ASSERT_EQ(memory.status, 0) << sample;
        kestrum::test::import_into_store(memory, path, log);
        const kestrum::file stored(path, kestrum::filetype::rocksdb, true, log);
        ASSERT_EQ(stored.status, 0) << sample;
        // Compared as a bool: EXPECT_EQ would print both texts on a mismatch, and these are whole
        // models.
        EXPECT_TRUE(data_section(stored) == data_section(memory)) << sample;
    }
}

TEST_F(store_text, writing_makes_no_instance_and_handles_held_stay_valid) {
    const express::base held = f->instance_by_id(2);
    const std::uint32_t identity = held.identity();
    // Taken after `held` is made, so that making #2 does not count against the write.
    const std::uint32_t made_before = kestrum::instance_data::counter_.load();
    const std::string text = data_section(*f);
    EXPECT_EQ(kestrum::instance_data::counter_.load(), made_before) << "the write materialised instances";
    ASSERT_FALSE(held.expired());
    EXPECT_EQ(held.identity(), identity);
    // Asking for #2 again must find the instance `held` refers to; a write that emptied the cache
    // would lead to a new one with another identity.
    EXPECT_EQ(f->instance_by_id(2).identity(), identity);
    // An instance the write went through is made on first use after it, not found cached.
    EXPECT_GE(f->instance_by_id(5).identity(), made_before);
    EXPECT_EQ(data_section(*f), text);
}

// Blocks RocksDB reads from the store's files on this thread while the model is written.
std::uint64_t blocks_read_writing(const kestrum::file& f) {
    // RocksDB keeps the level and the counters per thread, so the count covers the write only as
    // far as it reads on this thread.
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kEnableCount);
    rocksdb::get_perf_context()->Reset();
    std::ostringstream text;
    text << f;
    const std::uint64_t read = rocksdb::get_perf_context()->block_read_count;
    rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
    return read;
}

TEST(store_text_cache, a_second_write_reads_the_blocks_again_rather_than_from_the_cache) {
    std::string points;
    for (int i = 1; i <= 3000; ++i) {
        points += "#" + std::to_string(i) + "=IFCCARTESIANPOINT((" + std::to_string(i) + ".,0.5,-" +
                  std::to_string(i) + ".));\n";
    }
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    const kestrum::test::temp_directory directory;
    const std::string path = directory.path().string() + "/store";
    {
        editing_test::model memory(points);
        kestrum::test::import_into_store(*memory.f, path, log);
    }
    const kestrum::file stored(path, kestrum::filetype::rocksdb, true, log);
    const std::uint64_t first = blocks_read_writing(stored);
    const std::uint64_t second = blocks_read_writing(stored);
    // Without this the equality below could hold with nothing read, 0 and 0, for instance with the
    // records still in the memory table.
    EXPECT_GT(first, 10u);
    // Had the first write left its blocks in the cache, the second would read fewer from the
    // files.
    EXPECT_EQ(second, first);
}

TEST_F(store_text, damaged_records_fail_the_write_as_they_fail_reading_the_instance) {
    // `attribute` counts from 0: attribute 2 of #4 is IFCLABEL('A'), attribute 2 of #14 the nested
    // list of points.
    struct row {
        const char* what;
        int id;
        int attribute;
        std::string value;
    };
    // A reference takes nine bytes, a marker (i for an instance, t for a typed value) and an
    // eight-byte number. The torn list announces 18 bytes, two references, but only the 9 of one
    // follow. 99 lies past #15, the last instance, and 1 << 32 is the first number that needs 33
    // bits: cut to 32 it would turn into 0.
    const std::vector<row> rows = {
        {"reference to an entity after the last", 2, 0, "Pi" + stored_number(1) + "i" + stored_number(99)},
        {"reference to id 0", 2, 0, "Pi" + stored_number(1) + "i" + stored_number(0)},
        {"reference beyond 32 bits", 2, 0, "Pi" + stored_number(std::uint64_t{1} << 32)},
        {"reference to a missing typed value", 4, 2, "Jt" + stored_number(4000)},
        {"reference with a bad marker", 4, 2, "Jx" + stored_number(1)},
        {"torn nested list", 14, 2, "T" + stored_number(18) + "i" + stored_number(1)},
        {"unknown tag", 1, 0, "Z"},
        {"real of four bytes", 5, 0, "F" + std::string(4, '\0')},
    };
    for (const row& r : rows) {
        const std::string key = kestrum::rocksdb_key::attribute(true, static_cast<std::uint64_t>(r.id),
                                                                static_cast<std::uint64_t>(r.attribute));
        // Put back at the end of the row, so that each row meets one damaged record. Requiring it
        // also shows that the key names a record the import wrote.
        const std::optional<std::string> kept = kestrum::test::stored_record(path(), key);
        ASSERT_TRUE(kept) << r.what;
        plant(key, r.value);
        std::string expected;
        try {
            std::ostringstream one;
            f->instance_by_id(r.id).to_string(one, true);
            ADD_FAILURE() << r.what << " was read";
        } catch (const std::exception& e) {
            expected = e.what();
        }
        // The read above may have left the instance made, while the write has to start from the
        // records. The messages are emptied too, so that the one found below comes from the write.
        f->reset_identity_cache();
        messages.str("");
        try {
            std::ostringstream text;
            text << *f;
            ADD_FAILURE() << r.what << " was written";
        } catch (const std::exception& e) {
            EXPECT_EQ(e.what(), expected) << r.what;
        }
        // The exception must be the same as for the single read; the log adds which instance could
        // not be written.
        EXPECT_NE(messages.str().find("Instance #" + std::to_string(r.id) + " cannot be written: " + expected),
                  std::string::npos)
            << r.what << ": " << messages.str();
        plant(key, *kept);
    }
}

TEST_F(store_text, a_typed_value_that_contains_itself_fails_the_write) {
    constexpr std::uint64_t typed = 4000;
    // The typed value gets two records: its declaration, under the instance key with '_' added,
    // and its attribute 0, which refers to the typed value itself. With #13 pointed at it,
    // following the references goes #13, 4000, 4000 and on without end unless the writer stops.
    plant(kestrum::rocksdb_key::instance(false, typed) + '_', declaration_record("IfcPropertySetDefinitionSet"));
    plant(kestrum::rocksdb_key::attribute(false, typed, 0), "Jt" + stored_number(typed));
    plant(kestrum::rocksdb_key::attribute(true, 13, 5), "Jt" + stored_number(typed));
    try {
        std::ostringstream text;
        text << *f;
        ADD_FAILURE() << "the typed value was written";
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Invalid data encountered");
    }
    // The instance named is #13, which holds the typed value, not 4000 itself.
    EXPECT_NE(messages.str().find("Instance #13 cannot be written: Invalid data encountered"), std::string::npos)
        << messages.str();
}

} // namespace
