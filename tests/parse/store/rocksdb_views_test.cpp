/*
 * Tests the set and map views that present a database's records as containers, and the batches
 * through which they change it. The fixture opens a database, wraps it in a guard and links the
 * views to that guard, while the tests plant and inspect records directly through db. Edits made
 * through a view are merely queued in a batch and become visible once write_batch has written it.
 * Lookups must match a whole key, and a copied iterator looks its key up afresh. The last test
 * needs no database: it checks which ranges a batch accepts.
 */
#include "kestrum/exception.h"
#include "kestrum/rocksdb_key.h"
#include "kestrum/rocksdb_views.h"
#include "store/guarded_database.h"
#include "store/store_write.h"
#include "support/temp_directory.h"

#include <gtest/gtest.h>

#include <rocksdb/db.h>
#include <rocksdb/write_batch.h>

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace kestrum {
namespace {

using id_set = rocksdb_set_view<unsigned long>;
using guid_map = rocksdb_map_adapter<std::string, unsigned long, DefaultCodec>;
using type_list_map = rocksdb_map_adapter<unsigned long, std::string, DefaultCodec>;
using inverse_map = rocksdb_map_adapter<std::tuple<int, int, int>, std::vector<std::uint32_t>, DefaultCodec>;

// Both ids have exactly 22 characters, the one length the map accepts.
const std::string guid_a = "0123456789abcdefghijkl";
const std::string guid_b = "3vB2YO$MX4xv5uCqZZG05x";

// A fresh database in a temporary directory, with the views of a model over it.
class rocksdb_views : public ::testing::Test {
protected:
    void SetUp() override { open(); }

    void open(bool read_only = false) {
        // The order matters. The views are emptied before the guard they read through goes, and
        // the guard must close the old database before the same directory is opened again, since
        // RocksDB lets a store have one writer at a time.
        ids = id_set();
        guids = guid_map();
        guard.reset();
        db = nullptr;
        rocksdb::Options options;
        options.create_if_missing = true;
        rocksdb::DB* opened = nullptr;
        const rocksdb::Status status = read_only ? rocksdb::DB::OpenForReadOnly(options, directory.path().string(), &opened)
                                                 : rocksdb::DB::Open(options, directory.path().string(), &opened);
        ASSERT_TRUE(status.ok()) << status.ToString();
        guard = std::make_unique<impl::guarded_database>(opened, read_only);
        link = std::make_shared<impl::store_link>(guard.get());
        db = opened;
        ids = id_set(link, "i|");
        guids = guid_map(link, "g|");
    }

    void put(const std::string& key, const std::string& value = "") {
        ASSERT_TRUE(db->Put(rocksdb::WriteOptions(), key, value).ok());
    }

    // An entity with its declaration record and `attributes` attribute records.
    void store_entity(unsigned long id, int attributes) {
        put(rocksdb_key::instance(true, id) + "_", std::string(8, '\0'));
        for (int i = 0; i < attributes; ++i) {
            put(rocksdb_key::attribute(true, id, i), "A");
        }
    }

    // Reads straight from the database, so it shows what has been written and nothing that is
    // still queued in a batch.
    std::vector<std::string> keys() {
        std::vector<std::string> all;
        std::unique_ptr<rocksdb::Iterator> it(db->NewIterator(rocksdb::ReadOptions()));
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            all.push_back(it->key().ToString());
        }
        return all;
    }

    std::vector<unsigned long> listed(const id_set& view) {
        std::vector<unsigned long> numbers;
        for (auto it = view.begin(); !(it == view.end()); ++it) {
            numbers.push_back(*it);
        }
        return numbers;
    }

    // Members are destroyed in reverse order: first the views, then the link and the guard with
    // its database, and last the directory that holds the files.
    test::temp_directory directory;
    // The views read through the guard the library reads through; the test writes past it.
    std::unique_ptr<impl::guarded_database> guard;
    std::shared_ptr<impl::store_link> link;
    // Points at the database handed to the guard and does not own it; it goes stale when the guard
    // is reset.
    rocksdb::DB* db = nullptr;
    id_set ids;
    guid_map guids;
};

TEST_F(rocksdb_views, the_set_view_lists_each_stored_number_once_in_order) {
    EXPECT_TRUE(ids.begin() == ids.end());
    // The entities are stored out of order and with different numbers of records, so the list
    // shows that numbers come in key order and that a number's attribute records do not repeat it.
    store_entity(10, 3);
    store_entity(2, 5);
    store_entity(7, 0);
    put(rocksdb_key::type_list(1), "x");  // other prefixes stay outside
    put(rocksdb_key::inverse(4, 1, 0), "x");
    EXPECT_EQ(listed(ids), (std::vector<unsigned long>{2, 7, 10}));
}

TEST_F(rocksdb_views, find_gives_the_number_or_the_end) {
    store_entity(2, 1);
    store_entity(7, 1);
    // 5 lies between two stored numbers, so a plain seek would stop at 7; find must notice that
    // this is another number. 8 lies past the last one.
    EXPECT_TRUE(ids.find(5) == ids.end());
    EXPECT_TRUE(ids.find(8) == ids.end());
    const auto found = ids.find(7);
    ASSERT_FALSE(found == ids.end());
    EXPECT_EQ(found.extract_current_value(), 7u);
    EXPECT_TRUE(ids.find(2) == ids.begin());
}

TEST_F(rocksdb_views, iterators_compare_by_key_and_copies_seek_again) {
    store_entity(2, 2);
    store_entity(7, 0);
    EXPECT_TRUE(id_set::iterator() == ids.end());
    EXPECT_TRUE(ids.end() == ids.end());
    EXPECT_FALSE(ids.begin() == ids.end());
    EXPECT_TRUE(ids.find(7) == ids.find(7));
    EXPECT_FALSE(ids.find(2) == ids.find(7));

    auto at_7 = ids.find(7);
    const auto copy = at_7;
    EXPECT_TRUE(copy == at_7);
    EXPECT_EQ(*copy, 7u);
    ASSERT_TRUE(db->Delete(rocksdb::WriteOptions(), rocksdb_key::instance(true, 7) + "_").ok());
    // The original was positioned before the deletion, but a copy seeks its key in the database as
    // it is now, finds nothing and becomes the end.
    const auto copy_after_removal = at_7;
    EXPECT_TRUE(copy_after_removal == ids.end());
    const id_set::iterator copy_of_end = ids.end();
    EXPECT_TRUE(copy_of_end == ids.end());
}

TEST_F(rocksdb_views, erase_deletes_every_record_of_one_number_through_the_batch) {
    store_entity(2, 2);
    store_entity(3, 40);
    store_entity(4, 1);
    const auto before = keys();

    rocksdb::WriteBatch batch;
    // Erasing a number that is not stored reports false and queues nothing, so the batch stays
    // empty.
    EXPECT_FALSE(ids.erase(5, batch));
    EXPECT_EQ(batch.Count(), 0u);
    EXPECT_TRUE(ids.erase(3, batch));
    EXPECT_EQ(keys(), before);  // nothing happens before the batch is written
    impl::write_batch(*guard, batch);

    EXPECT_EQ(listed(ids), (std::vector<unsigned long>{2, 4}));
    // Number 3 had one declaration record and 40 attribute records, which makes 41; the neighbours
    // 2 and 4 keep theirs.
    EXPECT_EQ(keys().size(), before.size() - 41);
    rocksdb::WriteBatch again;
    EXPECT_FALSE(ids.erase(3, again));
}

TEST_F(rocksdb_views, the_global_id_map_inserts_only_new_keys) {
    {
        // The block ends the life of the iterators taken from the map before open() replaces the
        // database they came from.
        rocksdb::WriteBatch batch;
        // The insertion counts as made although the entry is just queued. There is nothing to
        // point at yet, so the iterator is the end, and find misses the key until the batch is
        // written.
        const auto [pending, inserted] = guids.insert({guid_a, 25}, batch);
        EXPECT_TRUE(inserted);
        EXPECT_TRUE(pending == guids.end());
        EXPECT_TRUE(guids.find(guid_a) == guids.end());
        impl::write_batch(*guard, batch);

        const auto found = guids.find(guid_a);
        ASSERT_FALSE(found == guids.end());
        EXPECT_EQ(found->first, guid_a);
        EXPECT_EQ(found->second, 25u);
        std::string stored;
        ASSERT_TRUE(db->Get(rocksdb::ReadOptions(), "g|" + guid_a, &stored).ok());
        // 25 is 0x19, stored as eight bytes with the lowest first. The length is given because the
        // text would otherwise end at the first zero byte.
        EXPECT_EQ(stored, std::string("\x19\0\0\0\0\0\0\0", 8));

        rocksdb::WriteBatch second;
        // The stored 25 wins over the new 26: the iterator leads to the existing entry and the
        // batch gets nothing.
        const auto [existing, added] = guids.insert({guid_a, 26}, second);
        EXPECT_FALSE(added);
        ASSERT_FALSE(existing == guids.end());
        EXPECT_EQ((*existing).second, 25u);
        EXPECT_EQ(second.Count(), 0u);
    }

    open();  // the entry outlives the process's handle on the store
    EXPECT_EQ(guids.find(guid_a)->second, 25u);

    rocksdb::WriteBatch removal;
    EXPECT_TRUE(guids.erase(guid_a, removal));
    impl::write_batch(*guard, removal);
    EXPECT_TRUE(guids.find(guid_a) == guids.end());
}

TEST_F(rocksdb_views, the_global_id_map_takes_exactly_22_characters) {
    // Keys of 21 and 23 characters are really stored, so the misses below come from the length
    // check and not from missing records.
    put("g|" + guid_a.substr(0, 21), std::string(8, '\0'));
    put("g|" + guid_a + "x", std::string(8, '\0'));
    for (const std::string& key : {guid_a.substr(0, 21), guid_a + "x"}) {
        SCOPED_TRACE(key.size());
        rocksdb::WriteBatch batch;
        EXPECT_TRUE(guids.find(key) == guids.end());
        const auto [it, inserted] = guids.insert({key, 1}, batch);
        EXPECT_TRUE(it == guids.end());
        EXPECT_FALSE(inserted);
        EXPECT_FALSE(guids.erase(key, batch));
        EXPECT_EQ(batch.Count(), 0u);
    }
    // A 22-character key matches exactly, never a longer key that begins with it.
    EXPECT_TRUE(guids.find(guid_a) == guids.end());
}

TEST_F(rocksdb_views, map_iterator_copies_seek_again) {
    put("g|" + guid_a, std::string("\x05\0\0\0\0\0\0\0", 8));
    put("g|" + guid_b, std::string("\x06\0\0\0\0\0\0\0", 8));
    const auto at_a = guids.find(guid_a);
    const auto copy = at_a;
    EXPECT_TRUE(copy == at_a);
    EXPECT_FALSE(copy == guids.find(guid_b));
    EXPECT_EQ(copy->second, 5u);
    ASSERT_TRUE(db->Delete(rocksdb::WriteOptions(), "g|" + guid_a).ok());
    // The entry is gone by the time of this copy, so its new seek ends at the end, while the copy
    // made before the deletion could still be read.
    const auto copy_after_removal = at_a;
    EXPECT_TRUE(copy_after_removal == guids.end());
    EXPECT_TRUE(guid_map::iterator() == guids.end());
}

TEST_F(rocksdb_views, type_lists_and_inverse_records_are_found_by_their_exact_key) {
    const type_list_map type_lists(link, "t|");
    const inverse_map inverses(link, "v|");
    // This key carries the same number 12 under the same prefix and differs in what follows, so
    // matching by prefix alone would mistake it for the type list.
    put(rocksdb_key::instance(false, 12) + "_", std::string(8, '\0'));  // a typed value shares "t|"
    EXPECT_TRUE(type_lists.find(12) == type_lists.end());
    put(rocksdb_key::type_list(12), std::string("\x05\0\0\0\0\0\0\0", 8));
    const auto list = type_lists.find(12);
    ASSERT_FALSE(list == type_lists.end());
    EXPECT_EQ(list->first, 12u);
    EXPECT_EQ(list->second, std::string("\x05\0\0\0\0\0\0\0", 8));

    // The unsigned 0xffffffff and the int -1 have the same bits and must give the same key. The
    // value has nine bytes: two whole four-byte ids, 7 and 8, and one byte over, which the
    // decoding drops.
    put(rocksdb_key::inverse(0xffffffffu, 3, 1), std::string("\x07\0\0\0\x08\0\0\0\x09", 9));
    EXPECT_TRUE(inverses.find({-1, 3, 2}) == inverses.end());
    const auto record = inverses.find({-1, 3, 1});
    ASSERT_FALSE(record == inverses.end());
    EXPECT_EQ(record->first, std::make_tuple(-1, 3, 1));
    EXPECT_EQ(record->second, (std::vector<std::uint32_t>{7, 8}));
}

TEST_F(rocksdb_views, a_refused_write_throws_with_the_status_text_and_changes_nothing) {
    store_entity(3, 1);
    open(true);
    const auto before = keys();
    rocksdb::WriteBatch batch;
    // Queuing works on a read-only store, because erase and insert merely read it and fill the
    // batch. The refusal comes when the batch is written, so both calls must first succeed for
    // there to be something to refuse.
    ASSERT_TRUE(ids.erase(3, batch));
    ASSERT_TRUE(guids.insert({guid_a, 1}, batch).second);
    try {
        impl::write_batch(*guard, batch);
        FAIL() << "no exception";
    } catch (const kestrum::exception& e) {
        EXPECT_NE(std::string(e.what()).find("read only"), std::string::npos) << e.what();
    }
    EXPECT_EQ(keys(), before);
}

// The write buffer tells range deletions from records by their start keys, so a range may only
// start at a key prefix.
TEST(rocksdb_batch, a_deleted_range_starts_at_a_key_prefix) {
    rocksdb::WriteBatch batch;
    // Each of these ends in |, so raising that last character to } gives the end of the range that
    // covers the whole prefix.
    for (std::string begin : {rocksdb_key::instance(true, 7), rocksdb_key::inverse_prefix(7), std::string("v|")}) {
        SCOPED_TRACE(begin);
        std::string past = begin;
        past.back() = '}';
        EXPECT_NO_THROW(impl::batch_delete_range(batch, begin, past));
    }
    EXPECT_EQ(batch.Count(), 3u);
    // A record's full key, a type list's key without a closing | and an empty start must all be
    // refused.
    for (const std::string& begin : {rocksdb_key::instance(true, 7) + '_', rocksdb_key::type_list(3), std::string()}) {
        SCOPED_TRACE(begin);
        try {
            impl::batch_delete_range(batch, begin, "~");
            FAIL() << "no exception";
        } catch (const exception& e) {
            EXPECT_STREQ(e.what(), "A deleted range must start at a key prefix ending in \"|\"");
        }
    }
    // Still three: a refused range must not leave an entry in the batch.
    EXPECT_EQ(batch.Count(), 3u);
}

} // namespace
} // namespace kestrum
