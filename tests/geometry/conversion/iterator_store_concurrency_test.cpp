// The iterator over a model kept in a store, on four threads, with the stand-in mapping and the
// polyhedral kernel loaded as plug-ins: the workers read the store at once, and the elements are
// those one thread makes from the same model read into memory.

#include "geometry/conversion/element_values.h"
#include "geometry/kernel/kernel_fixture.h"
#include "kestrum/file.h"
#include "kestrum/iterator.h"
#include "kestrum/mapping_registry.h"
#include "kestrum/schema.h"
#include "kestrum/settings.h"
#include "support/generated_model.h"
#include "support/imported_store.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrum::geom::test {
namespace {

element_set converted(kestrum::file& f, int threads) {
    buffered_logger log;
    iterator it(&f, settings{}, "polyhedral", threads, log);
    return values(drain(it));
}

TEST(iterator_store_concurrency, four_threads_over_a_store_make_the_elements_of_one_thread_in_memory) {
    const std::string& path = kestrum::test::generated_model("--mb 0.3");
    if (path.empty()) {
        GTEST_SKIP() << "the generator did not run";
    }
    const search_folders folders({test_plugins("standin"), KESTRUM_LIBRARY_DIR});
    buffered_logger file_log;
    kestrum::file memory(path, filetype::spf, true, file_log);
    ASSERT_EQ(memory.status, 0);
    // The iterator takes the process-wide mapping of the schema, which other tests of this program
    // may have bound to a test mapping: the stand-in's replaces it.
    ASSERT_TRUE(impl::load_mapping_plugin(impl::mapping_registry_instance(), memory.schema()->name()));
    const element_set one = converted(memory, 1);

    const kestrum::test::temp_directory folder;
    const std::string store_path = folder.path().string() + "/store";
    kestrum::test::import_into_store(memory, store_path, file_log);
    kestrum::file stored(store_path, filetype::rocksdb, true, file_log);
    ASSERT_EQ(stored.status, 0);
    const element_set four = converted(stored, 4);

    EXPECT_GT(one.size(), 50u);
    expect_same_elements(one, four);
}

} // namespace
} // namespace kestrum::geom::test
