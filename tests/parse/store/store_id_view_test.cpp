// The file's by-id view erases an entity alike in both storages; in a store the erasure is one
// checked edit. A walk of the view goes on through edits alike in both.

#include <algorithm>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../../programs/store_conversion.h"
#include "kestrum/argument_type.h"
#include "kestrum/exception.h"
#include "kestrum/file.h"
#include "kestrum/logger.h"
#include "parse/model_fixture.h"
#include "parse/store/wal_batches.h"
#include "support/temp_directory.h"

namespace {

using editing_test::model;

// Both coordinate lists are written as reals, which lets the tests recognise an intact point by
// its aggregate_of_real attribute after the other one is erased.
const char* const store_id_view_data = "#1=IFCCARTESIANPOINT((1.,2.,3.));\n#2=IFCCARTESIANPOINT((4.,5.,6.));\n";

// The ids the view walks, in ascending order.
std::vector<std::uint32_t> view_ids(kestrum::file& f) {
    std::vector<std::uint32_t> ids;
    for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
        ids.push_back((*it).first);
    }
    // The two storages need not walk in the same order, so the ids are sorted before they are
    // compared with an ascending list.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Holds one two-point model in memory and a copy of it in a store on disk. The store is closed
// between uses: each test opens it through open(), and must let go of a writable handle before
// opening the store again.
class id_view_erase : public ::testing::Test {
protected:
    id_view_erase() {
        log.set_output(nullptr, &messages);
        // A local, so the store is closed when the constructor ends; RocksDB's lock would refuse a
        // second writable open while this one lived.
        kestrum::file target(source->schema(), kestrum::filetype::rocksdb, path(), log);
        kestrum_programs::model_copier(*source.f, target).copy();
    }

    std::string path() const { return directory.path().string() + "/store"; }

    std::unique_ptr<kestrum::file> open(bool read_only) {
        return std::make_unique<kestrum::file>(path(), kestrum::filetype::rocksdb, read_only, log);
    }

    model source{store_id_view_data};
    // The logger keeps a pointer to this stream, so the stream is declared first and destroyed
    // after it.
    std::ostringstream messages;
    kestrum::logger log;
    kestrum::test::temp_directory directory;
};

TEST_F(id_view_erase, erases_the_entity_alike_in_memory_and_in_a_store) {
    auto store = open(false);
    ASSERT_EQ(store->status, 0);
    const struct {
        const char* name;
        kestrum::file* f;
    } storages[] = {{"in memory", source.f.get()}, {"in a store", store.get()}};
    for (const auto& s : storages) {
        SCOPED_TRACE(s.name);
        kestrum::file& f = *s.f;
        // Taken before the erasure, because afterwards the lookup by id throws and there would be
        // no handle left to check for expiry.
        const express::base first = f.instance_by_id(1);
        EXPECT_EQ(f.id_view.erase(1u), 1u);
        EXPECT_TRUE(first.expired());
        // The result is a count, as with a standard map: 1 for the erasure above, 0 for an id
        // already erased and 0 for 99, which never existed. Neither miss throws.
        EXPECT_EQ(f.id_view.erase(1u), 0u);
        EXPECT_EQ(f.id_view.erase(99u), 0u);
        EXPECT_THROW(f.instance_by_id(1), kestrum::exception);
        EXPECT_EQ(view_ids(f), std::vector<std::uint32_t>{2});
        // The neighbour must keep its data as well as its id: its (4.,5.,6.) still reads as a list
        // of reals.
        EXPECT_EQ(f.instance_by_id(2).get_attribute_value(0).type(), kestrum::argument_type::aggregate_of_real);
    }
    // Closes the writable store, so that the checks below read what reached the disk and not what
    // this handle held.
    store.reset();
    const auto reopened = open(true);
    ASSERT_EQ(reopened->status, 0);
    EXPECT_THROW(reopened->instance_by_id(1), kestrum::exception);
    EXPECT_EQ(view_ids(*reopened), std::vector<std::uint32_t>{2});
}

TEST_F(id_view_erase, is_one_checked_edit_in_a_store) {
    {
        // The block ends this writable handle's life before the store is opened read-only below.
        const auto f = open(false);
        // The mark from which batches are counted: it is read after the open, so that whatever the
        // open itself writes is left out.
        const rocksdb::SequenceNumber before = kestrum::test::latest_sequence(path());
        ASSERT_EQ(f->id_view.erase(1u), 1u);
        EXPECT_EQ(kestrum::test::batches_written_since(path(), before), 1u);
        // Within an edit that fails, the erasure is dropped with the rest of it.
        auto& storage = std::get<kestrum::impl::rocks_db_file_storage>(f->storage);
        // The inner erasure reports 1 because the edit sees its own changes; the exception then
        // leaves edit() unchanged in type, and the view afterwards still holds 2.
        EXPECT_THROW(storage.edit([&] {
            EXPECT_EQ(f->id_view.erase(2u), 1u);
            throw std::runtime_error("stop");
        }),
                     std::runtime_error);
        EXPECT_EQ(view_ids(*f), std::vector<std::uint32_t>{2});
    }
    const auto f = open(true);
    // Caught by hand to compare the message too; ADD_FAILURE covers the case where nothing is
    // thrown.
    try {
        f->id_view.erase(2u);
        ADD_FAILURE() << "a read-only store erased";
    } catch (const kestrum::exception& e) {
        EXPECT_STREQ(e.what(), "Cannot write to a store opened read-only");
    }
    // The refused erasure must not have touched what the open file shows either: the id is still
    // walked and its attribute still reads.
    EXPECT_EQ(view_ids(*f), std::vector<std::uint32_t>{2});
    EXPECT_EQ(f->instance_by_id(2).get_attribute_value(0).type(), kestrum::argument_type::aggregate_of_real);
}

// Both storages of one model of `points` points, each walked by a test of its own.
class id_view_walk : public ::testing::Test {
protected:
    static constexpr int points = 60;

    id_view_walk() {
        std::string data;
        for (int id = 1; id <= points; ++id) {
            // For id 7 this gives #7=IFCCARTESIANPOINT((7.,0.,0.));, so the ids run from 1 to 60
            // without gaps.
            data += "#" + std::to_string(id) + "=IFCCARTESIANPOINT((" + std::to_string(id) + ".,0.,0.));\n";
        }
        memory = std::make_unique<model>(data);
        log.set_output(nullptr, &messages);
        // Stays open and writable for the whole test, since the walks edit it as they go.
        store = std::make_unique<kestrum::file>((*memory)->schema(), kestrum::filetype::rocksdb, path(), log);
        kestrum_programs::model_copier(*memory->f, *store).copy();
    }

    std::string path() const { return directory.path().string() + "/store"; }

    // Borrows a file owned by the fixture; the name only labels failures.
    struct storage {
        const char* name;
        kestrum::file* f;
    };
    std::vector<storage> storages() { return {{"in memory", memory->f.get()}, {"in a store", store.get()}}; }

    static std::vector<std::uint32_t> original_ids() {
        std::vector<std::uint32_t> ids;
        for (std::uint32_t id = 1; id <= points; ++id) {
            ids.push_back(id);
        }
        return ids;
    }

    std::ostringstream messages;
    kestrum::logger log;
    kestrum::test::temp_directory directory;
    // Declared after the logger and the directory, so that both files are destroyed while these
    // still exist.
    std::unique_ptr<model> memory;
    std::unique_ptr<kestrum::file> store;
};

// Each step removes the instance it stands on and creates more than the model held, which makes
// the in-memory table grow several times: the walk meets every instance it began with once, and
// none it made.
TEST_F(id_view_walk, goes_on_after_removing_the_current_instance_and_creating_others) {
    for (const storage& s : storages()) {
        SCOPED_TRACE(s.name);
        kestrum::file& f = *s.f;
        const kestrum::declaration* point = f.schema()->declaration_by_name("IfcCartesianPoint");
        std::vector<std::uint32_t> walked;
        // end() is asked for again at each step, so no end iterator is held across the edits in
        // the body.
        for (auto it = f.id_view.begin(); !(it == f.id_view.end()); ++it) {
            // Copied out of the entry before the removal, so the loop body needs nothing more from
            // the iterator until it is advanced.
            const auto [id, instance] = *it;
            walked.push_back(static_cast<std::uint32_t>(id));
            f.remove_entity(instance);
            for (int made = 0; made < 4; ++made) {
                f.create(point);
            }
        }
        std::sort(walked.begin(), walked.end());
        EXPECT_EQ(walked, original_ids());
        std::vector<std::uint32_t> left = view_ids(f);
        // All 60 originals are gone and each of the 60 steps made 4, which leaves 240.
        EXPECT_EQ(left.size(), 4u * points);
        // The ids are sorted, so the front is the smallest: if it is above 60, no original remains
        // and no new instance was given an original's id.
        EXPECT_GT(left.front(), static_cast<std::uint32_t>(points)) << "an instance the walk began with is left";
    }
}

// Removing instances the walk has not reached yet: memory passes over them, a store still shows
// their ids, whose entries throw.
TEST_F(id_view_walk, instances_removed_ahead_are_passed_over_in_memory_and_throw_in_a_store) {
    for (const storage& s : storages()) {
        SCOPED_TRACE(s.name);
        kestrum::file& f = *s.f;
        auto it = f.id_view.begin();
        // The walk may start at any id, so the one it stands on is read and spared instead of
        // being taken to be 1.
        const auto first = static_cast<std::uint32_t>((*it).first);
        for (std::uint32_t id = 1; id <= points; ++id) {
            if (id != first) {
                f.remove_entity(f.instance_by_id(static_cast<int>(id)));
            }
        }
        // Starts at 1 for the instance the iterator already stands on, which was not removed.
        std::size_t shown = 1;
        for (++it; !(it == f.id_view.end()); ++it) {
            ++shown;
            // Only reading the entry throws; the iterator can still be advanced past it. In memory
            // the loop ends before its body runs.
            EXPECT_THROW(*it, kestrum::exception);
        }
        // In the store the walk shows the spared instance and the 59 removed ids, 60 in all; in
        // memory just the spared one.
        EXPECT_EQ(shown, s.f == store.get() ? static_cast<std::size_t>(points) : 1u);
        // The stale ids belong to the walk that was under way: a walk begun after the removals
        // finds only the spared instance in both storages.
        EXPECT_EQ(view_ids(f), std::vector<std::uint32_t>{first});
    }
}

} // namespace
