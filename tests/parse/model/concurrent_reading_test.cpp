#include "kestrum/file.h"

#include <gtest/gtest.h>

#include <string>

#include "kestrum/instance_data.h"
#include "kestrum/inverse_index.h"
#include "parse/file_fixture.h"

namespace kestrum::test {
namespace {

const std::string model_text = spf_file("#1=IFCCARTESIANPOINT((0.,0.,0.));\n"
                                        "#2=IFCCARTESIANPOINT((1.,0.,0.));\n"
                                        "#3=IFCPOLYLINE((#1,#2));\n"
                                        "#4=IFCPOLYLINE((#2,#1));\n");

// After the preparation every instance has its row and the inverse index is sorted, whichever way
// the model was opened, and the model reads as before.
TEST(concurrent_reading, preparing_loads_every_instance_and_sorts_the_inverses) {
    for (const open_mode mode : {open_mode::full, open_mode::lazy, open_mode::memory}) {
        temp_directory folder;
        logger log;
        const auto model = open_text(model_text, mode, log, folder);
        ASSERT_EQ(model->status, 0) << mode_name(mode);
        const std::string before = written(*model);
        model->prepare_for_concurrent_reading();
        const auto& memory = std::get<impl::in_memory_file_storage>(model->storage);
        for (const auto& [id, record] : memory.by_id) {
            EXPECT_NE(record->row(), nullptr) << mode_name(mode) << " #" << id;
        }
        EXPECT_TRUE(memory.inverses.sorted) << mode_name(mode);
        EXPECT_EQ(written(*model), before) << mode_name(mode);
        EXPECT_EQ(model->instances_by_reference(1).size(), 2u) << mode_name(mode);
    }
}

// A store is safe for concurrent readers as it stands; a file without storage holds nothing.
TEST(concurrent_reading, stores_and_files_without_storage_are_left_as_they_are) {
    temp_directory folder;
    logger log;
    file store(&streamer_schema(), filetype::rocksdb, (folder.path() / "store").string(), log);
    store.create(streamer_schema().declaration_by_name("IfcCartesianPoint"));
    const std::string before = written(store);
    store.prepare_for_concurrent_reading();
    EXPECT_EQ(written(store), before);

    file empty(uninitialized_tag{}, log);
    EXPECT_NO_THROW(empty.prepare_for_concurrent_reading());
}

} // namespace
} // namespace kestrum::test
