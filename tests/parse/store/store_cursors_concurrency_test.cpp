// Readers of one store on several threads at once make and drop cursors together, which the
// store keeps count of so that closing it can take them first: each reader walks the ids and
// the entity types as one reader alone does, and an iterator still alive when the readers are done
// and the store is closed refuses its next use.

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "kestrum/rocks_db_file_storage.h"
#include "parse/model_fixture.h"
#include "support/at_once.h"
#include "support/imported_store.h"
#include "support/temp_directory.h"

namespace {

constexpr std::size_t readers = 8;
constexpr int points = 2000;

// The ids of the model and the names of its entity types, as one walk over each gives them.
std::vector<std::string> walk(kestrum::file& f) {
    std::vector<std::string> seen;
    for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
        seen.push_back("#" + std::to_string((*it).first));
    }
    for (auto it = f.types_begin(); !(it == f.types_end()); ++it) {
        seen.push_back((*it)->name());
    }
    return seen;
}

TEST(store_cursors_concurrency, readers_walk_a_store_at_once_and_a_close_after_them_takes_what_is_left) {
    kestrum::test::temp_directory directory;
    const std::string path = (directory.path() / "store").string();
    std::ostringstream messages;
    kestrum::logger log;
    log.set_output(nullptr, &messages);
    {
        std::string data;
        for (int id = 1; id <= points; ++id) {
            data += "#" + std::to_string(id) + "=IFCCARTESIANPOINT((" + std::to_string(id) + ".,0.,0.));\n";
        }
        editing_test::model source(data);
        kestrum::test::import_into_store(*source.f, path, log);
    }
    kestrum::file f(path, kestrum::filetype::rocksdb, true, log);
    ASSERT_EQ(f.status, 0) << messages.str();
    const std::vector<std::string> alone = walk(f);
    ASSERT_EQ(alone.size(), static_cast<std::size_t>(points) + 1);
    for (const std::vector<std::string>& seen : kestrum::test::on_threads_at_once(readers, [&] { return walk(f); })) {
        EXPECT_EQ(seen, alone);
    }
    auto left = f.id_view.begin();
    std::get<kestrum::impl::rocks_db_file_storage>(f.storage).close();
    try {
        ++left;
        ADD_FAILURE() << "an iterator of the closed store went on";
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "The store is closed");
    }
}

} // namespace
